// How a run's failure reaches the runner's one line and exit code: the run's
// process writes it into a record the supervisor reads, so the line comes
// whatever became of the child's standard error, the record's exit code is
// the run's, and nothing read from the shared record can run past its
// fields. The plugin is tests/fixtures/FailureRecord.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// The starter's descriptor gets the same failure as fields: the kind, the
// call, the exit code and the line, the crash's frames included; a clean
// run's says so, and a descriptor that is not open is refused.
TEST_F(FailureRecordTest, TheOutcomeGoesToTheDescriptorTheStarterHandsOver) {
  const struct {
    const char* mode;
    int exit;
    const char* kind;
    const char* line;
  } cases[] = {
      {"close-stderr-then-crash", 6, "crash", "plugin failrecord, in run, at t=0: crashed: segmentation fault"},
      {"close-stderr-then-throw", 5, "exception",
       "plugin failrecord, in run, at t=0: exception: thrown with standard error closed"},
      {"not-created-nodelete", 7, "not-created", "runnable #1 (failrecord): not created (its factory returned nothing)"},
      {"none", 0, "none", ""},
  };
  for (const auto& c : cases) {
    const std::string path = m_dir + "/outcome";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);  // inherited by the runner
    ASSERT_GE(fd, 0);
    const Outcome o = run(c.mode, {"--outcome-fd", std::to_string(fd)});
    ::close(fd);
    EXPECT_EQ(o.exit, c.exit) << c.mode << ": " << o.err;
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    const nlohmann::json outcome = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << c.mode << ": " << text;
    EXPECT_EQ(outcome.value("exit", -1), c.exit) << c.mode;
    EXPECT_EQ(outcome.value("kind", ""), c.kind) << c.mode;
    EXPECT_EQ(outcome.value("line", ""), c.line) << c.mode;
    if (std::string(c.kind) == "crash") {
      EXPECT_EQ(outcome.value("plugin", ""), "failrecord");
      EXPECT_EQ(outcome.value("phase", ""), "run");
      ASSERT_TRUE(outcome.contains("frames") && outcome["frames"].is_array());
#ifdef VRX_WITH_LIBDW
      ASSERT_FALSE(outcome["frames"].empty());
      EXPECT_NE(outcome["frames"][0].get<std::string>().find("FailRecord::run()"), std::string::npos) << text;
#endif
    }
  }
  const Outcome refused = run("none", {"--outcome-fd", "999"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "vrx-runner: --outcome-fd 999: not an open descriptor (see vrx-runner --help)\n");
}

}  // namespace
