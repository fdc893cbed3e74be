/*
 * Turns the bytes of a model file into numbered lines, tokens and range-checked integers. Content
 * passes a size limit first, then ModelLineReader, which drops comments and blank lines but keeps
 * the file's own line numbers, then tokenize, which splits one line into bare words and quoted
 * texts. The number parsers take one token at a time and answer only true or false; numberNote can
 * add a hint for one kind of refusal. tokenize knows neither path nor line, so tokenizeLine puts
 * them in front of its message.
 */
#include "vrx/host/ModelText.h"

#include "vrx/host/FileRead.h"
#include "vrx/host/SafeText.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vrx {
namespace host {

std::string locate(const std::string& path, int line, const std::string& message) {
  return lineSafe(path) + ":" + std::to_string(line) + ": " + message;
}

// True means *line holds the next line with content. False means either the end or a failure, and
// only *error tells them apart: it is empty at the end. m_start and m_number carry the position
// from call to call.
bool ModelLineReader::next(TextLine* line, std::string* error) {
  if (m_number == 0 && m_content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *error = locate(m_path, 1, "starts with a byte-order mark (save it as UTF-8 without one)");
    return false;
  }
  // The comparison includes equality because a final newline leaves m_start at the size, which is
  // one last, empty line. For "a\n" the starts are 0 and 2, and then 3 ends the loop.
  while (m_start <= m_content.size()) {
    std::size_t end = m_content.find('\n', m_start);
    if (end == std::string::npos) end = m_content.size();
    ++m_number;
    const char* raw = m_content.data() + m_start;
    std::size_t size = end - m_start;
    m_start = end + 1;  // past the end after the last line
    if (size > kMaxModelLineBytes) {
      *error = locate(m_path, m_number, "line is longer than " + std::to_string(kMaxModelLineBytes) + " bytes");
      return false;
    }
    // Drops the '\r' of a CRLF ending. The length limit above has already counted it.
    if (size > 0 && raw[size - 1] == '\r') --size;
    bool inQuote = false;
    std::size_t cut = size;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = raw[i];
      if (c == '\0') {
        *error = locate(m_path, m_number, "contains a NUL byte");
        return false;
      }
      // An escaped byte is stepped over so that \" does not end the quote; otherwise the '#' in
      // "a\"#b" would start a comment. Outside quotes a backslash is an ordinary character.
      if (inQuote && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') inQuote = !inQuote;
      if (c == '#' && !inQuote) {
        cut = i;
        break;
      }
    }
    std::size_t first = 0;
    while (first < cut && (raw[first] == ' ' || raw[first] == '\t')) ++first;
    // Nothing but blanks or a comment: the line is skipped, yet m_number has counted it, so later
    // messages still match the file.
    if (first == cut) continue;
    // Needs no lower bound: raw[first] is not a blank, so the trimming stops there at the latest.
    std::size_t last = cut;
    while (raw[last - 1] == ' ' || raw[last - 1] == '\t') --last;
    line->number = m_number;
    line->text.assign(raw + first, last - first);
    return true;
  }
  error->clear();
  return false;
}

// Appends to *lines without clearing it, and the lines before a failing one stay there, so the
// result has to be checked before they are used.
bool splitModelLines(const std::string& path, const std::string& content, std::vector<TextLine>* lines,
                     std::string* error) {
  if (content.size() > kMaxModelFileBytes) {
    *error = path + ": file is larger than " + std::to_string(kMaxModelFileBytes) + " bytes";
    return false;
  }
  ModelLineReader reader(path, content);
  TextLine line;
  while (reader.next(&line, error)) lines->push_back(line);
  return error->empty();
}

bool readModelFile(const std::string& path, std::string* content, std::string* error) {
  return readRegularFile(path, kMaxModelFileBytes, content, error) == FileProblem::kNone;
}


// Appends to *tokens without clearing it; on failure the tokens already read remain and *why says
// what stopped it, without a location.
bool tokenize(const std::string& text, std::vector<Token>* tokens, std::string* why) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string token;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character leaves `closed` false, so it is reported as a
          // missing closing quote.
          if (i >= text.size()) break;
          const char e = text[i++];
          switch (e) {
            case '"': token += '"'; break;
            case '\\': token += '\\'; break;
            case 'n': token += '\n'; break;
            case 't': token += '\t'; break;
            case 'x':  // \xNN: one byte, as the trace writes a control or a byte that is not UTF-8
            case 'u': {  // \uNNNN: one character, as the trace writes a C1 or bidirectional control
              const std::size_t digits = e == 'x' ? 2 : 4;
              std::uint32_t value = 0;
              for (std::size_t d = 0; d < digits; ++d) {
                // A position past the end reads as '\0', which is no hexadecimal digit, so an
                // escape cut short is refused like one with a wrong digit.
                const char h = i + d < text.size() ? text[i + d] : '\0';
                const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                if (v < 0) {
                  *why = std::string("\\") + e + " in text takes " + (e == 'x' ? "two" : "four") + " hexadecimal digits";
                  return false;
                }
                value = value * 16 + static_cast<std::uint32_t>(v);
              }
              i += digits;
              if (e == 'x') {
                token += static_cast<char>(value);
              } else if (value >= 0xD800 && value <= 0xDFFF) {
                *why = "\\u in text names a surrogate, not a character";
                return false;
              } else if (value < 0x80) {
                token += static_cast<char>(value);
              } else if (value < 0x800) {
                token += static_cast<char>(0xC0 | (value >> 6));
                token += static_cast<char>(0x80 | (value & 0x3F));
              } else {
                token += static_cast<char>(0xE0 | (value >> 12));
                token += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
                token += static_cast<char>(0x80 | (value & 0x3F));
              }
              break;
            }
            default:
              *why = "unknown escape \\" + lineSafe(std::string(1, e)) + " in text";
              return false;
          }
          continue;
        }
        token += c;
      }
      if (!closed) {
        *why = "text without its closing quote";
        return false;
      }
      // A closing quote must be followed by a blank or the end, so "a"b and "a""b" are refused
      // instead of being joined or split.
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') {
        *why = "text is followed by other characters";
        return false;
      }
      // The flag keeps a quoted text apart from a bare word: "5" is not the same token as 5, and
      // "" is a token of its own although it is empty.
      tokens->push_back(Token{token, true});
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    token.assign(text, i, end - i);
    i = end;
    if (token.find('"') != std::string::npos) {
      *why = "quote inside a word: " + echo(token);
      return false;
    }
    tokens->push_back(Token{token, false});
  }
  return true;
}

bool tokenizeLine(const std::string& path, const TextLine& line, std::vector<Token>* tokens, std::string* error) {
  std::string why;
  if (tokenize(line.text, tokens, &why)) return true;
  *error = locate(path, line.number, why);
  return false;
}

namespace {
// The number rule of every model file: decimal digits with an optional
// leading '-', no leading zeros ("0" itself is fine), or hexadecimal after
// "0x"/"0X" (non-negative). Nothing else: no '+', no blanks, no octal.
bool parseNumber(const std::string& token, bool allowNegative, std::uint64_t* magnitude, bool* negative) {
  // The largest 64-bit value takes 20 decimal digits, or 18 characters in hexadecimal with its
  // prefix, so the limit refuses no number in range except a hexadecimal one padded with many
  // zeros.
  if (token.empty() || token.size() > 24) return false;
  std::size_t i = 0;
  *negative = false;
  if (token[0] == '-') {
    if (!allowNegative) return false;
    *negative = true;
    i = 1;
  }
  unsigned base = 10;
  // At least one character must follow the prefix. A bare "0x" falls to the branch below and is
  // refused there.
  if (token.size() - i > 2 && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X')) {
    if (*negative) return false;
    base = 16;
    i += 2;
  } else if (token.size() - i > 1 && token[i] == '0') {
    return false;  // leading zero: would read as octal elsewhere
  }
  // Reached with no digits left only by a lone "-".
  if (i >= token.size()) return false;
  std::uint64_t value = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still fits
    // and gives the 64-bit maximum; a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return false;
    value = value * base + digit;
  }
  *magnitude = value;
  return true;
}

// Reads a number in [lo, hi]. A '-' is accepted only when lo is below zero, and hi must not be
// negative, because it is compared as unsigned.
bool parseSigned(const std::string& token, long long lo, long long hi, long long* out) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!parseNumber(token, lo < 0, &magnitude, &negative)) return false;
  if (negative) {
    // The magnitude of lo is built without negating lo itself, which would overflow for the lowest
    // long long. For the 32-bit minimum this is 2147483647 + 1 = 2147483648.
    if (magnitude > static_cast<std::uint64_t>(-(lo + 1)) + 1) return false;
    *out = magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
  } else {
    if (magnitude > static_cast<std::uint64_t>(hi)) return false;
    *out = static_cast<long long>(magnitude);
  }
  return true;
}
}  // namespace

bool parseInt32(const std::string& token, std::int32_t* value) {
  long long v = 0;
  if (!parseSigned(token, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), &v))
    return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

bool parseUint32(const std::string& token, std::uint32_t* value) {
  long long v = 0;
  if (!parseSigned(token, 0, std::numeric_limits<std::uint32_t>::max(), &v)) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// Goes straight to parseNumber because the upper half of the range does not fit the long long that
// parseSigned works with. *value is written only on success.
bool parseUint64(const std::string& token, std::uint64_t* value) {
  bool negative = false;
  return parseNumber(token, false, value, &negative);
}

// Gives a hint for a decimal token refused for its leading zeros, and "" for anything else: "-007"
// suggests -7, while "0", "-0" and "0x1" get no note.
std::string numberNote(const std::string& token) {
  const std::size_t sign = !token.empty() && token[0] == '-' ? 1 : 0;
  if (token.size() < sign + 2 || token[sign] != '0') return "";
  for (std::size_t i = sign; i < token.size(); ++i)
    if (token[i] < '0' || token[i] > '9') return "";
  const std::size_t first = token.find_first_not_of('0', sign);
  // Only zeros leave no first digit to find; they become "0", and the sign is dropped below, so
  // "-000" suggests 0.
  const std::string digits = first == std::string::npos ? "0" : token.substr(first);
  return " (a number has no leading zero: " + (sign != 0 && digits != "0" ? "-" : std::string()) + digits + ")";
}

}  // namespace host
}  // namespace vrx
