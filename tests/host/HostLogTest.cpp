// The stand-in log's bounds, and lines from several threads.
#include <gtest/gtest.h>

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

TEST_F(HostLogTest, ALongLineIsCutAndSaysHowMuch) {
  const std::string huge(vrx::host::kMaxTraceTextBytes + 1000, 'x');
  log->log(2, "%s!", huge.c_str());
  log->log(2, "short %d", 7);
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(vrx::host::kMaxTraceTextBytes, 'x') + "... (1001 more bytes cut)");
  EXPECT_EQ(lines[1].text, "short 7");
}

TEST_F(HostLogTest, AtMostTheBoundOfLinesIsKeptAndASinkKeepsNone) {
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
  log->setSink(nullptr);
}

// Lines logged on several threads reach the sink one at a time, whole.
TEST_F(HostLogTest, LinesFromSeveralThreadsReachTheSinkOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> streamed;
  log->setSink([&](const vrx::host::LogLine& line) {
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
  log->setSink(nullptr);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(streamed.size(), 8000u);
}

}  // namespace
