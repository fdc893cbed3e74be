// The safe form of every text the host shows: the escapes of a line, the
// one cut rule (whole characters, a marked cut) in each of its uses, and
// JSON that stays valid and quiet whatever bytes it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "vrx/host/SafeText.h"

namespace {

using namespace vrx::host;

const std::string kEuro = "\xe2\x82\xac";
const std::string kSmile = "\xf0\x9f\x98\x80";

// Every text shown leaves as one line that drives no terminal.
TEST(SafeTextTest, TextsQuotedForTheTrace) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines", "\"two\\nlines\""},
      {"\x1b[31mred", "\"\\x1B[31mred\""},
      {"tab\t", "\"tab\\x09\""},
      {"unit\x1f|space ", "\"unit\\x1F|space \""},  // the last control byte, and the first that is none
      // C0, DEL, C1 (as UTF-8 and as a raw byte), bidirectional controls,
      // invalid UTF-8; valid UTF-8 text stays as it is.
      {std::string("nul\0bel\a", 8), "\"nul\\x00bel\\x07\""},
      {"del\x7f", "\"del\\x7F\""},
      {"csi\xc2\x9b" "2J", "\"csi\\u009B2J\""},
      {"raw\x9b" "2J", "\"raw\\x9B2J\""},
      {"\xc2\x85next", "\"\\u0085next\""},
      {"abc\xe2\x80\xae" "dcba", "\"abc\\u202Edcba\""},
      {"\xe2\x81\xa6isolate\xe2\x81\xa9", "\"\\u2066isolate\\u2069\""},
      {"\xe2\x80\x8fmark", "\"\\u200Fmark\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"cut\xe2\x82", "\"cut\\xE2\\x82\""},
      {"over\xc0\xaflong", "\"over\\xC0\\xAFlong\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\xED\\xA0\\x80\""},
      {"big\xf4\x90\x80\x80", "\"big\\xF4\\x90\\x80\\x80\""},
      {"stray\x80", "\"stray\\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.text;
  // Escaping twice changes nothing: the output boundary may escape again.
  for (const Case& c : cases) EXPECT_EQ(lineSafe(c.quoted), c.quoted) << c.text;
}

// The cut itself: never inside a UTF-8 sequence (a character across the
// bound goes whole), marked, and the count is of the bytes that went.
TEST(SafeTextTest, ACutKeepsWholeCharactersAndIsMarked) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t bytes;
    CutMark mark;
    std::string cut;
  } cases[] = {
      {"within the bound", "abc", 3, CutMark::kCounted, "abc"},
      {"ASCII past the bound", "abcdef", 4, CutMark::kEllipsis, "abcd..."},
      {"counted", "abcdef", 4, CutMark::kCounted, "abcd... (2 more bytes cut)"},
      {"a two-byte character across", "ab\xc3\xa9z", 3, CutMark::kCounted, "ab... (3 more bytes cut)"},
      {"a three-byte character across", "a" + kEuro + "z", 3, CutMark::kEllipsis, "a..."},
      {"a three-byte character ending at", "a" + kEuro + "z", 4, CutMark::kCounted, "a" + kEuro + "... (1 more bytes cut)"},
      {"a four-byte character across", kSmile + kSmile, 7, CutMark::kCounted, kSmile + "... (4 more bytes cut)"},
      {"the first character across", kSmile, 2, CutMark::kEllipsis, "..."},
      // Bytes that are not UTF-8 are no sequence to keep whole: the cut is at the bound.
      {"not UTF-8", "ab\xff\xfe\xfd", 3, CutMark::kEllipsis, "ab\xff..."},
      {"stray continuation bytes", std::string(10, '\x80'), 4, CutMark::kCounted, std::string(4, '\x80') + "... (6 more bytes cut)"},
      {"a sequence cut short before the bound", "a\xe2\x82\x80\x80", 4, CutMark::kEllipsis, "a\xe2\x82\x80..."},
  };
  for (const Case& c : cases) EXPECT_EQ(cutText(c.text, c.bytes, c.mark), c.cut) << c.label;
  // Only the start of a longer text at hand: the count is of the whole.
  EXPECT_EQ(cutText("abcdef", 4, CutMark::kCounted, 1000), "abcd... (996 more bytes cut)");
}

// A stderr line is cut at its bound in bytes of its escaped form, never
// inside an escape or a character; a backslash of the text is text.
TEST(SafeTextTest, AReportLineIsCutBeforeTheEscapeThatWouldPassItsBound) {
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += kEuro;
  struct Case {
    const char* label;
    std::string text;
    std::string kept;  // what comes before the "..."; the whole line when it fits
    bool cut;
  } cases[] = {
      {"escapes", std::string(8000, '\x1b'), [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\\x1B";
         return s;
       }(), true},
      {"the escape the bound cuts goes whole", "ab" + std::string(8000, '\x1b'), [] {
         std::string s = "ab";
         for (int i = 0; i < 1023; ++i) s += "\\x1B";
         return s;
       }(), true},
      {"characters", euros, euros.substr(0, 1365 * 3), true},
      {"C1 controls as \\u escapes", std::string(4094, 'a') + "\xc2\x9b", std::string(4094, 'a'), true},
      {"a backslash of the text", std::string(4094, 'a') + "\\xyz", std::string(4094, 'a') + "\\x", true},
      {"exactly the bound", std::string(4092, 'a') + "\n\n", std::string(4092, 'a') + "\\n\\n", false},
  };
  for (const Case& c : cases) {
    const std::string line = reportLine(c.text);
    EXPECT_TRUE(line == c.kept + (c.cut ? "..." : ""))
        << c.label << ": " << line.size() << " bytes, ending " << line.substr(line.size() - std::min<std::size_t>(line.size(), 40));
    EXPECT_LE(line.size(), kMaxReportBytes + 3) << c.label;
  }
}

// A piece of input quoted in a refusal: bounded in bytes of the input, cut
// at a character, then escaped.
TEST(SafeTextTest, EchoedInputIsOneShortLine) {
  struct Case {
    std::string input, echoed;
  } cases[] = {
      {"plain", "'plain'"},
      {"a\nb\x1b", "'a\\nb\\x1B'"},
      {std::string(1 << 20, 'w'), "'" + std::string(kMaxEchoBytes, 'w') + "...'"},
      {std::string(kMaxEchoBytes - 1, 'a') + "\xC3\xA9zz", "'" + std::string(kMaxEchoBytes - 1, 'a') + "...'"},
      {std::string(1000, '\x80'), "'" + [] {
         std::string s;
         for (std::size_t i = 0; i < kMaxEchoBytes; ++i) s += "\\x80";
         return s;
       }() + "...'"},
      {std::string(kMaxEchoBytes + 1, '\x1b'), "'" + [] {
         std::string s;
         for (std::size_t i = 0; i < kMaxEchoBytes; ++i) s += "\\x1B";
         return s;
       }() + "...'"},
  };
  for (const Case& c : cases) EXPECT_EQ(echo(c.input), c.echoed) << c.input.substr(0, 60);
}

// JSON lines keep their text and lose every control a terminal acts on:
// C1 controls and the bidirectional ones as \u escapes, the rest as written.
TEST(SafeTextTest, JsonTextEscapesTerminalControls) {
  struct Case {
    std::string json, safe;
  } cases[] = {
      {"{\"t\":\"plain\"}", "{\"t\":\"plain\"}"},
      {"\"csi\xc2\x9b" "2J\"", "\"csi\\u009b2J\""},
      {"\"\xc2\x80\xc2\x9f\xc2\xa0\"", "\"\\u0080\\u009f\xc2\xa0\""},  // U+00A0 is text
      {"\"a\xe2\x80\xae" "b\xe2\x81\xa6\xe2\x80\x8f\xd8\x9c\"", "\"a\\u202eb\\u2066\\u200f\\u061c\""},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x94\"", "\"caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x94\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonSafe(c.json), c.safe) << c.json;
    EXPECT_EQ(nlohmann::json::parse(c.safe), nlohmann::json::parse(c.json)) << c.json;
  }
}

// JSON made of any bytes: a text that is not UTF-8 (a plugin's, a file's
// name) gives replacement characters, never a throw; terminal controls are
// escaped as jsonSafe does.
TEST(SafeTextTest, CompactJsonTakesAnyBytes) {
  struct Case {
    const char* label;
    nlohmann::json value;
    std::string line;
  } cases[] = {
      {"plain", {{"kind", "changed"}, {"files", {"libx.so"}}}, R"({"files":["libx.so"],"kind":"changed"})"},
      {"a byte that is not UTF-8", {{"files", {"lib\xff.so"}}}, "{\"files\":[\"lib\xef\xbf\xbd.so\"]}"},
      {"a sequence cut short", {{"t", "cut\xe2\x82"}}, "{\"t\":\"cut\xef\xbf\xbd\"}"},
      {"C0 and C1 controls", {{"t", "\x1b[2J\xc2\x9b"}}, R"({"t":"\u001b[2J\u009b"})"},
  };
  for (const Case& c : cases) {
    std::string line;
    ASSERT_NO_THROW(line = compactJson(c.value)) << c.label;
    EXPECT_EQ(line, c.line) << c.label;
    EXPECT_TRUE(nlohmann::json::accept(line)) << c.label;
  }
}

}  // namespace
