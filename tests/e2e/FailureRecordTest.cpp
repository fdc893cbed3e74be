// How a run's failure reaches the runner's one line and exit code: the run's
// process writes it into a record the supervisor reads, so the line comes
// whatever became of the child's standard error, the record's exit code is
// the run's, and nothing read from the shared record can run past its
// fields. The plugin is tests/fixtures/FailureRecord.cpp.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunnerProcess.h"

namespace {

using vrx::test::kFixtures;
using vrx::test::Outcome;
using vrx::test::runRunner;

class FailureRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = ::testing::TempDir() + "failrecord-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + m_dir + "' && mkdir -p '" + m_dir + "/model'").c_str());
    std::ofstream(m_dir + "/model/model.cfg") << "plugin failrecord\n";
    std::ofstream(m_dir + "/model/scenario.cfg") << "duration 100000000\n";
  }
  void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

  Outcome run(const std::string& mode, std::vector<std::string> extra = {}) {
    std::ofstream(m_dir + "/model/settings.cfg") << "text failrecord = " << mode << "\n";
    std::vector<std::string> args{"--plugins", kFixtures};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(m_dir + "/model");
    return runRunner(args, m_dir, 60);
  }

  std::string m_dir;
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Lines made while the child rewrote its call record field by field named
// an empty phase, a phase with a NUL in it, or no call at all.
TEST_F(FailureRecordTest, MemoryLimitLinesNameThePluginAndItsPhase) {
#ifdef VRX_SANITIZED
  const std::string limit = "160";  // the sanitizer's own memory comes first
#else
  const std::string limit = "48";
#endif
  for (int i = 0; i < 30; ++i) {
    const Outcome o = run("allocate-in-tasks", {"--memory-limit", limit});
    ASSERT_FALSE(o.timedOut) << "run " << i;
    EXPECT_EQ(o.exit, 4) << "run " << i << ": " << o.err;
    const std::string line = firstLine(o.err);
    EXPECT_EQ(line.rfind("vrx-runner: plugin failrecord, in main-task task, at t=", 0), 0u) << "run " << i << ": " << o.err;
    EXPECT_NE(line.find(": over the memory limit of " + limit + " MiB (--memory-limit)"), std::string::npos)
        << "run " << i << ": " << o.err;
  }
}

// A plugin that took the child's standard error away before it failed:
// the line is the supervisor's to write, from the record.
TEST_F(FailureRecordTest, AFailureWithoutStandardErrorStillHasItsLine) {
  const struct {
    const char* mode;
    int exit;
    const char* line;
  } cases[] = {
      {"close-stderr-then-throw", 5, "plugin failrecord, in run, at t=0: exception: thrown with standard error closed"},
      {"close-stderr-then-crash", 6, "plugin failrecord, in run, at t=0: crashed: segmentation fault"},
      {"redirect-stderr-then-crash", 6, "plugin failrecord, in run, at t=0: crashed: segmentation fault"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.mode);
    EXPECT_FALSE(o.timedOut) << c.mode;
    EXPECT_EQ(o.exit, c.exit) << c.mode << ": " << o.err;
    EXPECT_EQ(firstLine(o.err), std::string("vrx-runner: ") + c.line) << c.mode << ": " << o.err;
  }
}

// The run ended with its failure (exit code 7); a static destructor of a
// library that stays loaded then ended the process with code 0.
TEST_F(FailureRecordTest, TheRecordsExitCodeWinsOverAnExitAfterIt) {
  const Outcome o = run("not-created-nodelete");
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exit, 7) << o.err;
  EXPECT_NE(firstLine(o.err).find("not created"), std::string::npos) << o.err;
}

// A wild write filled the shared record: every field read from it stays
// within its size, so the line names no 4 KB "plugin".
TEST_F(FailureRecordTest, AScribbledRecordGivesABoundedLine) {
  const struct {
    const char* mode;
    int exit;
    const char* words;
  } cases[] = {
      {"scribble-then-exit", 8, ": ended the process (exit code 3)"},
      {"scribble-then-crash", 6, ": crashed: segmentation fault"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.mode);
    EXPECT_FALSE(o.timedOut) << c.mode;
    EXPECT_EQ(o.exit, c.exit) << c.mode << ": " << o.err.substr(0, 600);
    const std::string line = firstLine(o.err);
    EXPECT_LT(line.size(), 300u) << c.mode << ": " << line.substr(0, 600);
    EXPECT_NE(line.find(c.words), std::string::npos) << c.mode << ": " << line.substr(0, 600);
    EXPECT_EQ(line.rfind("vrx-runner: ", 0), 0u) << c.mode << ": " << line.substr(0, 600);
  }
}

}  // namespace
