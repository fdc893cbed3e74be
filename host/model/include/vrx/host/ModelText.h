// The model files' one text grammar, shared by their parsers: line
// splitting with comments, bounded tokenising, integer and quoted-text
// parsing. Every parser reports "FILE:LINE: message" and refuses a file as
// a whole; the input a refusal quotes is made safe by SafeText.h.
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
// A longer line is refused, not cut: a model file is its author's, and a
// line taken in part would be another line.
constexpr std::size_t kMaxModelLineBytes = 1u << 20;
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

}  // namespace host
}  // namespace vrx

#endif
