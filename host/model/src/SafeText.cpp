#include "vrx/host/SafeText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vrx {
namespace host {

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

// Appends the safe form of the one character at text[at] (a byte that is
// not UTF-8 counts as one) and returns how many bytes of `text` it took.
std::size_t escapeOne(const std::string& text, std::size_t at, std::string* out) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  char escaped[16];
  if (c == '\n') {
    *out += "\\n";
    return 1;
  }
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    *out += escaped;
    return 1;
  }
  if (c < 0x80) {
    *out += static_cast<char>(c);
    return 1;
  }
  std::uint32_t cp = 0;
  const std::size_t n = utf8At(text, at, &cp);
  if (n == 0) {  // not UTF-8: the byte, escaped (a raw 0x9B among them)
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    *out += escaped;
    return 1;
  }
  if (isTerminalControl(cp)) {
    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(cp));
    *out += escaped;
  } else {
    out->append(text, at, n);
  }
  return n;
}

// lineSafe's form of `text`, at most `bytes` of it: the character whose
// form would pass them and all after it are left out, and "..." says so.
std::string lineSafeCut(const std::string& text, std::size_t bytes) {
  std::string out;
  out.reserve(std::min(text.size(), bytes + 8));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t before = out.size();
    at += escapeOne(text, at, &out);
    if (out.size() > bytes) {
      out.resize(before);
      return out + "...";
    }
  }
  return out;
}

}  // namespace

std::size_t utf8Cut(const std::string& text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  if (!continues(bytes)) return bytes;
  // A sequence starts at most three bytes back, at a lead byte whose length
  // reaches past the cut; continuation bytes without one are bytes of their
  // own, and the cut stays where it is.
  for (std::size_t back = 1; back <= 3 && back <= bytes; ++back) {
    if (continues(bytes - back)) continue;
    const unsigned char lead = static_cast<unsigned char>(text[bytes - back]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > back ? bytes - back : bytes;
  }
  return bytes;
}

std::string cutText(const std::string& text, std::size_t bytes, CutMark mark, std::size_t wholeBytes) {
  const std::size_t whole = std::max(text.size(), wholeBytes);
  if (whole <= bytes) return text;
  const std::size_t end = utf8Cut(text, bytes);
  std::string out(text, 0, end);
  if (mark == CutMark::kEllipsis) return out + "...";
  return out + "... (" + std::to_string(whole - end) + " more bytes cut)";
}

std::string lineSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // Printable ASCII, most of any text, is copied a run at a time.
    std::size_t plain = at;
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) - 0x20u < 0x5Fu) ++plain;
    out.append(text, at, plain - at);
    if (plain < text.size()) plain += escapeOne(text, plain, &out);
    at = plain;
  }
  return out;
}

std::string reportLine(const std::string& text) { return lineSafeCut(text, kMaxReportBytes); }

std::string echo(const std::string& input) {
  return "'" + lineSafe(cutText(input, kMaxEchoBytes, CutMark::kEllipsis)) + "'";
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

std::string compactJson(const nlohmann::json& value) {
  return jsonSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace host
}  // namespace vrx
