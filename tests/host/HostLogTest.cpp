// The stand-in log's bounds, and lines from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/host/HostLog.h"
#include "vrx/host/SafeText.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace {

using vrx::RefCountedPtr;
using vrx::host::HostLog;

class HostLogTest : public vrx::test::CoreTest {
 protected:
  RefCountedPtr<HostLog> log{new HostLog};
};

// A line past the bound keeps whole characters only: one the bound falls
// in goes whole, and the note counts it among the bytes cut.
TEST_F(HostLogTest, ALongLineIsCutAtACharacterAndSaysHowMuch) {
  const std::size_t bound = vrx::host::kMaxLogLineBytes;
  struct Case {
    const char* label;
    std::string text;
    // kept is the bytes of text that survive, cut the number the note gives. In the two-byte row
    // the text is bound - 1 + 2 + 4 = bound + 5 bytes long; the character straddles the bound and
    // goes whole, so bound - 1 are kept and 6 cut.
    std::size_t kept, cut;
  } cases[] = {
      {"ASCII past the bound", std::string(bound + 999, 'x') + "!", bound, 1000},
      {"a two-byte character across the bound", std::string(bound - 1, 'x') + "\xc3\xa9" + "tail", bound - 1, 6},
      {"a four-byte character across the bound", std::string(bound - 2, 'x') + "\xf0\x9f\x98\x80" + "!", bound - 2, 5},
      {"a three-byte character ending at the bound", std::string(bound - 3, 'x') + "\xe2\x82\xac" + "!", bound, 1},
      {"a line at its bound", std::string(bound, 'x'), bound, 0},
  };
  for (const Case& c : cases) {
    log->clear();
    log->log(2, "%s", c.text.c_str());
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u) << c.label;
    // The note comes on top of the kept bytes, so a cut line ends up longer than the bound. A line
    // exactly at the bound gets no note.
    const std::string note = c.cut == 0 ? "" : "... (" + std::to_string(c.cut) + " more bytes cut)";
    const std::string& text = lines[0].text;
    // Compared inside EXPECT_TRUE so that a failure prints the size and the last 40 bytes instead
    // of two very long strings.
    EXPECT_TRUE(text == c.text.substr(0, c.kept) + note)
        << c.label << ": " << text.size() << " bytes, ending " << text.substr(text.size() - std::min<std::size_t>(text.size(), 40));
  }
  log->clear();
  log->log(2, "short %d", 7);
  EXPECT_EQ(log->lines().at(0).text, "short 7");
}

TEST_F(HostLogTest, AtMostTheBoundOfLinesIsKeptAndASinkKeepsNone) {
  // Five lines more than fit, each holding its own number: 0 to 4 are dropped, which leaves 5 at
  // the front and kMaxKeptLines + 4 at the back.
  for (std::size_t i = 0; i < HostLog::kMaxKeptLines + 5; ++i) log->log(2, "%zu", i);
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), HostLog::kMaxKeptLines);
  EXPECT_EQ(lines.front().text, "5");  // the oldest went first
  EXPECT_EQ(lines.back().text, std::to_string(HostLog::kMaxKeptLines + 4));
  log->clear();
  std::vector<std::string> streamed;
  log->setSink([&](const vrx::host::LogLine& line) { streamed.push_back(line.text); });
  log->log(2, "to the sink");
  EXPECT_EQ(streamed, (std::vector<std::string>{"to the sink"}));
  EXPECT_TRUE(log->lines().empty());
  // The sink refers to the local vector, while the log belongs to the fixture and outlives it, so
  // the sink is taken off before the test ends.
  log->setSink(nullptr);
}

// Lines logged on several threads reach the sink one at a time, whole.
TEST_F(HostLogTest, LinesFromSeveralThreadsReachTheSinkOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> streamed;
  log->setSink([&](const vrx::host::LogLine& line) {
    // A second thread entering before the first has left would raise the count to 2. The vector
    // has no lock of its own and relies on the log calling the sink one at a time.
    if (++inside > 1) overlapped = true;
    streamed.push_back(line.text);
    --inside;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) log->log(2, "thread %d line %d", t, i);
    });
  for (auto& t : threads) t.join();
  // Taken off only after the join, when no thread can log any more; the 4 x 2000 lines must all
  // have reached the sink by then.
  log->setSink(nullptr);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(streamed.size(), 8000u);
}

}  // namespace
