// Small helpers shared by the model file parsers: line splitting with
// comments, bounded tokenising, integer and quoted-text parsing. Every parser
// reports "FILE:LINE: message" and refuses a file as a whole.
#ifndef VRX_HOST_MODELTEXT_H
#define VRX_HOST_MODELTEXT_H

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace vrx {
namespace host {

// Bounds that keep hostile files from costing unbounded memory or time.
constexpr std::size_t kMaxModelFileBytes = 4u << 20;
constexpr std::size_t kMaxLineBytes = 1u << 20;
constexpr std::size_t kMaxListElements = 65536;

struct TextLine {
  int number;
  std::string text;  // without the comment and surrounding blanks
};

// Reads a whole model file, refusing one above kMaxModelFileBytes.
bool readModelFile(const std::string& path, std::string* content, std::string* error);
// Splits a model file's text into its non-empty lines. '#' starts a comment
// outside quotes.
bool splitModelLines(const std::string& path, const std::string& content, std::vector<TextLine>* lines,
                     std::string* error);
// The same rules one line at a time, for a file too large to copy line by
// line (the caller bounds its size). Both refer to the caller's strings.
class ModelLineReader {
 public:
  ModelLineReader(const std::string& path, const std::string& content) : m_path(path), m_content(content) {}
  // The next non-empty line; false at the end (`error` empty) or on a
  // refusal ("FILE:LINE: message" in `error`).
  bool next(TextLine* line, std::string* error);

 private:
  const std::string& m_path;
  const std::string& m_content;
  std::size_t m_start = 0;
  int m_number = 0;
};

// A word of a model file line: its text (unescaped when it was quoted) and
// whether it was written in double quotes.
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits on blanks; a double-quoted token keeps its blanks and is unescaped
// (\" \\ \n \t). False with `why` set for an unterminated quote or bad escape.
bool tokenize(const std::string& text, std::vector<Token>* tokens, std::string* why);

// tokenize on one line of a model file; a refusal names the file and line.
bool tokenizeLine(const std::string& path, const TextLine& line, std::vector<Token>* tokens, std::string* error);

// Numbers: decimal with an optional leading '-' and no leading zeros, or
// hexadecimal after "0x" (non-negative); false for anything else or out of range.
bool parseInt32(const std::string& token, std::int32_t* value);
bool parseUint32(const std::string& token, std::uint32_t* value);
bool parseUint64(const std::string& token, std::uint64_t* value);
// What a refusal of `token` as a number adds, so that the reader sees why a
// number-looking word was not taken: " (a number has no leading zero: 10)"
// for 010 or -07, else nothing.
std::string numberNote(const std::string& token);

// "FILE:LINE: message"
std::string locate(const std::string& path, int line, const std::string& message);

// Printable, quoted form of a text for the trace.
std::string quoteText(const std::string& text);

// Input echoed in a one-line message or a trace line: control characters
// escaped (\n, \x1B, ...), C1 controls and the bidirectional marks and
// overrides as \u009B, \u202E, bytes that are not UTF-8 as \xFF; valid
// UTF-8 text is kept. A message is always exactly one line and never drives
// a terminal. Escaping an escaped text changes nothing.
std::string lineSafe(const std::string& text);
// JSON text (valid UTF-8, as a JSON library writes it) with the code points
// lineSafe escapes for a terminal, C1 controls and the bidirectional marks
// and overrides, written as \u009b, \u202e: the same string to a reader, no
// control to a terminal that shows the line. JSON's own escapes already
// cover C0 controls.
std::string jsonSafe(std::string json);
// Where to cut `text` to keep at most `bytes` of it without splitting a
// UTF-8 sequence: `bytes` itself, or the start of the sequence it falls in.
std::size_t utf8Cut(const std::string& text, std::size_t bytes);
// One line for stderr: escaped as by lineSafe and cut after kMaxReportBytes
// (not inside a UTF-8 sequence or an escape) with "...". Every line the
// runner writes to stderr goes through it.
constexpr std::size_t kMaxReportBytes = 4096;
std::string reportLine(const std::string& text);
// A piece of input quoted for a refusal: 'text', escaped as by lineSafe and
// cut after kMaxEchoBytes with "..." so a huge word gives a short line.
constexpr std::size_t kMaxEchoBytes = 48;
std::string echo(const std::string& input);

}  // namespace host
}  // namespace vrx

#endif
