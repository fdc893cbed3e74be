#include "vrx/host/ModelText.h"

#include "vrx/host/FileRead.h"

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

namespace {

// The length of the valid UTF-8 sequence at text[at] and its code point;
// 0 when the bytes there are not one (a stray continuation byte, a sequence
// cut short, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t utf8At(const std::string& text, std::size_t at, std::uint32_t* point) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t n = 0;
  std::uint32_t cp = 0, least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2, cp = lead & 0x1F, least = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3, cp = lead & 0x0F, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4, cp = lead & 0x07, least = 0x10000;
  else return 0;
  if (at + n > text.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *point = cp;
  return n;
}

// Code points a terminal acts on: C1 controls (U+009B starts a control
// sequence like ESC [) and the bidirectional marks and overrides that make
// a line read otherwise than it is.
bool isTerminalControl(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string lineSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    char escaped[16];
    if (c == '\n') {
      out += "\\n";
      ++at;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
      ++at;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++at;
    } else {
      std::uint32_t cp = 0;
      const std::size_t n = utf8At(text, at, &cp);
      if (n == 0) {  // not UTF-8: the byte, escaped (a raw 0x9B among them)
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
        ++at;
      } else if (isTerminalControl(cp)) {
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(cp));
        out += escaped;
        at += n;
      } else {
        out.append(text, at, n);
        at += n;
      }
    }
  }
  return out;
}

std::string jsonSafe(std::string json) {
  // Every such code point is written with a lead byte 0xC2, 0xD8 or 0xE2;
  // a line without one is returned as it is.
  std::size_t at = json.find_first_of("\xC2\xD8\xE2");
  if (at == std::string::npos) return json;
  std::string out(json, 0, at);
  out.reserve(json.size() + 16);
  while (at < json.size()) {
    std::uint32_t cp = 0;
    const unsigned char c = static_cast<unsigned char>(json[at]);
    const std::size_t n = c >= 0x80 ? utf8At(json, at, &cp) : 0;
    if (n != 0 && isTerminalControl(cp)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
      out += escaped;
      at += n;
    } else {
      out += json[at++];
    }
  }
  return out;
}

std::size_t utf8Cut(const std::string& text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

std::string reportLine(const std::string& text) {
  std::string line = lineSafe(text);
  if (line.size() <= kMaxReportBytes) return line;
  std::size_t cut = utf8Cut(line, kMaxReportBytes);
  // Not inside an escape: one that starts before the cut must end by it.
  const std::size_t slash = line.rfind('\\', cut - 1);
  if (slash != std::string::npos && slash + 1 < line.size()) {
    const char kind = line[slash + 1];
    const std::size_t length = kind == 'x' ? 4 : kind == 'u' ? 6 : kind == 'n' ? 2 : 1;
    if (slash + length > cut) cut = slash;
  }
  return line.substr(0, cut) + "...";
}

std::string echo(const std::string& input) {
  if (input.size() <= kMaxEchoBytes) return "'" + lineSafe(input) + "'";
  const std::size_t cut = utf8Cut(input, kMaxEchoBytes);
  return "'" + lineSafe(input.substr(0, cut)) + "...'";
}

bool ModelLineReader::next(TextLine* line, std::string* error) {
  if (m_number == 0 && m_content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *error = locate(m_path, 1, "starts with a byte-order mark (save it as UTF-8 without one)");
    return false;
  }
  while (m_start <= m_content.size()) {
    std::size_t end = m_content.find('\n', m_start);
    if (end == std::string::npos) end = m_content.size();
    ++m_number;
    const char* raw = m_content.data() + m_start;
    std::size_t size = end - m_start;
    m_start = end + 1;  // past the end after the last line
    if (size > kMaxLineBytes) {
      *error = locate(m_path, m_number, "line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      return false;
    }
    if (size > 0 && raw[size - 1] == '\r') --size;
    bool inQuote = false;
    std::size_t cut = size;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = raw[i];
      if (c == '\0') {
        *error = locate(m_path, m_number, "contains a NUL byte");
        return false;
      }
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
    if (first == cut) continue;
    std::size_t last = cut;
    while (raw[last - 1] == ' ' || raw[last - 1] == '\t') --last;
    line->number = m_number;
    line->text.assign(raw + first, last - first);
    return true;
  }
  error->clear();
  return false;
}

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
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') {
        *why = "text is followed by other characters";
        return false;
      }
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
  if (token.empty() || token.size() > 24) return false;
  std::size_t i = 0;
  *negative = false;
  if (token[0] == '-') {
    if (!allowNegative) return false;
    *negative = true;
    i = 1;
  }
  unsigned base = 10;
  if (token.size() - i > 2 && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X')) {
    if (*negative) return false;
    base = 16;
    i += 2;
  } else if (token.size() - i > 1 && token[i] == '0') {
    return false;  // leading zero: would read as octal elsewhere
  }
  if (i >= token.size()) return false;
  std::uint64_t value = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return false;
    value = value * base + digit;
  }
  *magnitude = value;
  return true;
}

bool parseSigned(const std::string& token, long long lo, long long hi, long long* out) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!parseNumber(token, lo < 0, &magnitude, &negative)) return false;
  if (negative) {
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

bool parseUint64(const std::string& token, std::uint64_t* value) {
  bool negative = false;
  return parseNumber(token, false, value, &negative);
}

std::string numberNote(const std::string& token) {
  const std::size_t sign = !token.empty() && token[0] == '-' ? 1 : 0;
  if (token.size() < sign + 2 || token[sign] != '0') return "";
  for (std::size_t i = sign; i < token.size(); ++i)
    if (token[i] < '0' || token[i] > '9') return "";
  const std::size_t first = token.find_first_not_of('0', sign);
  const std::string digits = first == std::string::npos ? "0" : token.substr(first);
  return " (a number has no leading zero: " + (sign != 0 && digits != "0" ? "-" : std::string()) + digits + ")";
}

std::string quoteText(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"" + lineSafe(escaped) + "\"";
}

}  // namespace host
}  // namespace vrx
