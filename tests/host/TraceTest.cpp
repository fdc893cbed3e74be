// The trace writer on its own: a line past its bound is cut with a note of
// what was cut, and a JSON line holds no control a terminal acts on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "vrx/host/SafeText.h"
#include "vrx/host/Trace.h"

namespace {

using vrx::host::Trace;
using vrx::host::TraceFormat;
using vrx::host::TraceLine;

std::string written(TraceFormat format, const std::string& text, const char* key = nullptr,
                    const std::string& field = std::string()) {
  std::ostringstream out;
  Trace trace(out, format);
  {
    TraceLine line(trace, "log", false);
    line << text;
    if (key != nullptr) line.field(key, field);
  }
  return out.str();
}

// The note counts the bytes that went, from where the line was cut: a
// character across the bound goes whole, and is counted.
TEST(TraceTest, ACutLineSaysHowManyBytesWereCut) {
  const std::size_t bound = vrx::host::kMaxTraceTextBytes;
  struct Case {
    const char* label;
    std::string text;
    std::size_t kept, cut;
  } cases[] = {
      {"ASCII past the bound", std::string(bound + 10, 'a'), bound, 10},
      {"a euro sign across the bound", std::string(bound - 1, 'a') + "\xe2\x82\xac" + "tail", bound - 1, 3 + 4},
      {"a euro sign ending at the bound", std::string(bound - 3, 'a') + "\xe2\x82\xac" + "tail", bound, 4},
  };
  for (const Case& c : cases) {
    const std::string line = written(TraceFormat::kText, c.text);
    const std::string note = "... (" + std::to_string(c.cut) + " more bytes cut)\n";
    ASSERT_GE(line.size(), c.kept) << c.label;
    EXPECT_EQ(line.substr(c.kept), note) << c.label;
    EXPECT_TRUE(line.compare(0, c.kept, c.text, 0, c.kept) == 0) << c.label;
  }
  EXPECT_EQ(written(TraceFormat::kText, std::string(bound, 'a')).size(), bound + 1) << "a line at its bound is whole";
}

// Texts and fields of a JSON line: C1 controls (U+009B starts a control
// sequence) and bidirectional overrides as \u escapes, the values unchanged.
TEST(TraceTest, JsonLinesEscapeC1AndBidirectionalControls) {
  const std::string text = "event csi\xc2\x9b" "2J esc\x1b[1m";
  const std::string field = "b\xe2\x80\xae" "a\xc2\x85";
  const std::string line = written(TraceFormat::kJson, text, "event", field);
  for (const char* raw : {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xae", "\x1b"})
    EXPECT_EQ(line.find(raw), std::string::npos) << line;
  EXPECT_NE(line.find("\\u009b"), std::string::npos) << line;
  const nlohmann::json parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["text"], text);
  EXPECT_EQ(parsed["event"], field);
}

}  // namespace
