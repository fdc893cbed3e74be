// Text shown to people, made safe in one place: every message, stderr line,
// trace text and JSON line the host writes goes through these, so that a
// plugin's or a file's bytes never make a line that is two lines, drives a
// terminal, is not valid JSON, or has no end.
//
// The one cut rule: a text longer than its bound keeps at most that many
// bytes, cut before the first character that would pass them (never inside
// a UTF-8 sequence, nor inside an escape of an escaped line), and the cut
// is marked: "..." in a one-line message, "... (N more bytes cut)" in a
// trace or log line, N counting the bytes of the text that went.
//
// Pure functions of their arguments: any thread may call them.
#ifndef VRX_HOST_SAFETEXT_H
#define VRX_HOST_SAFETEXT_H

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vrx {
namespace host {

// The bounds of the one cut rule, in bytes of what is written unless said.
//
// One line the runner writes to stderr (escaped).
constexpr std::size_t kMaxReportBytes = 4096;
// A piece of input quoted in a refusal, in bytes of the input: a huge word
// still gives a short line.
constexpr std::size_t kMaxEchoBytes = 48;
// The text of one trace line. A JSON line whose fields take it past twice
// this keeps its text and gives the fields' size instead of them.
constexpr std::size_t kMaxTraceTextBytes = 64 * 1024;
// One line of the host's log. Less than a trace line's text by room for
// what the trace adds around it (the level, the quotes): a long message is
// cut once, by the log, and the one note counts all that went. (One whose
// escapes make it longer than a trace line is cut again by the trace.)
constexpr std::size_t kMaxLogLineBytes = kMaxTraceTextBytes - 1024;

// How a cut is marked.
enum class CutMark {
  kEllipsis,  // "...": one-line messages, where a count would only be noise
  kCounted,   // "... (N more bytes cut)": trace and log lines
};

// Where to cut `text` to keep at most `bytes` of it without splitting a
// UTF-8 sequence: `bytes` itself, or the start of the sequence it falls in.
std::size_t utf8Cut(const std::string& text, std::size_t bytes);
// `text` as it is when it has at most `bytes`, else cut at utf8Cut with
// `mark` after it. `wholeBytes`, when larger, is the size of the text of
// which `text` is only the start (a line formatted only as far as needed),
// for the count.
std::string cutText(const std::string& text, std::size_t bytes, CutMark mark, std::size_t wholeBytes = 0);

// Input echoed in a one-line message or a trace line: control characters
// escaped (\n, \x1B, ...), C1 controls and the bidirectional marks and
// overrides as \u009B, \u202E, bytes that are not UTF-8 as \xFF; valid
// UTF-8 text is kept. A message is always exactly one line and never drives
// a terminal. Escaping an escaped text changes nothing.
std::string lineSafe(const std::string& text);
// One line for stderr: lineSafe's form cut after kMaxReportBytes (before
// the first character whose escape would pass them) with "...". Every line
// the runner writes to stderr goes through it.
std::string reportLine(const std::string& text);
// A piece of input quoted for a refusal: 'text', escaped as by lineSafe and
// cut after kMaxEchoBytes of the input with "...".
std::string echo(const std::string& input);
// Printable, quoted form of a text for the trace: "text", with its quotes
// and backslashes escaped by a backslash, then as by lineSafe.
std::string quoteText(const std::string& text);

// JSON text (valid UTF-8, as a JSON library writes it) with the code points
// lineSafe escapes for a terminal, C1 controls and the bidirectional marks
// and overrides, written as \u009b, \u202e: the same string to a reader, no
// control to a terminal that shows the line. JSON's own escapes already
// cover C0 controls.
std::string jsonSafe(std::string json);
// One line of JSON, with replacement characters for bytes that are not
// UTF-8 (a plugin's text, a file's name): it never throws and never makes a
// line that is not valid JSON; escaped as by jsonSafe. Every JSON the host
// writes is made by it.
std::string compactJson(const nlohmann::json& value);

}  // namespace host
}  // namespace vrx

#endif
