#include "vrx/host/ModelText.h"

#include "vrx/host/FileRead.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vrx {
namespace host {

std::string locate(const std::string& path, int line, const std::string& message) {
  return lineSafe(path) + ":" + std::to_string(line) + ": " + message;
}

std::string lineSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string echo(const std::string& input) {
  if (input.size() <= kMaxEchoBytes) return "'" + lineSafe(input) + "'";
  std::size_t cut = kMaxEchoBytes;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
  return "'" + lineSafe(input.substr(0, cut)) + "...'";
}

bool splitModelLines(const std::string& path, const std::string& content, std::vector<TextLine>* lines,
                     std::string* error) {
  if (content.size() > kMaxModelFileBytes) {
    *error = path + ": file is larger than " + std::to_string(kMaxModelFileBytes) + " bytes";
    return false;
  }
  std::size_t start = 0;
  int number = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    ++number;
    std::string raw = content.substr(start, end - start);
    if (raw.size() > kMaxLineBytes) {
      *error = locate(path, number, "line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      return false;
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    bool inQuote = false;
    std::size_t cut = raw.size();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\0') {
        *error = locate(path, number, "contains a NUL byte");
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
    raw.resize(cut);
    const std::size_t first = raw.find_first_not_of(" \t");
    if (first != std::string::npos) {
      const std::size_t last = raw.find_last_not_of(" \t");
      lines->push_back({number, raw.substr(first, last - first + 1)});
    }
    if (end == content.size()) break;
    start = end + 1;
  }
  return true;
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
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') token += text[i++];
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
