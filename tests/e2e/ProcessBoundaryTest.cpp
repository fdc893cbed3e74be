// Every process a run starts ends with the run, however the run ends (its
// own end, a stop, SIGKILL of the runner), and a stop always arrives: plugins
// that fork, daemonize, kill their group or defeat SIGTERM; a runner started
// with SIGCHLD ignored; a child stopped by SIGSTOP. Each runner here gets a
// TMPDIR of the test's own, which its every process inherits: the processes
// left are found by it in /proc/PID/environ, and the folders left in it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessScan.h"
#include "support/RunnerProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vrx::test::eventually;
using vrx::test::procField;
using vrx::test::processesWith;
using vrx::test::readText;

// The children of `pid` now.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (proc != nullptr) {
    const dirent* e = readdir(proc);
    if (e == nullptr) break;
    const std::string stat = readText("/proc/" + std::string(e->d_name) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 4 < stat.size() && std::atoi(stat.c_str() + close + 4) == pid)
      found.push_back(std::atoi(e->d_name));
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

std::string list(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += " " + std::to_string(p) + " (" + procField(p, "Name") + ")";
  return out;
}

class ProcessBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_scratch.make("vrx-boundary"));
    scratch = m_scratch.scratch;
    tmp = m_scratch.tmp;
    marker = m_scratch.marker;
    model = scratch + "/model";
    fs::create_directories(model);
  }
  void TearDown() override { m_scratch.clear(); }  // and what a failed test left
  vrx::test::OwnTmpScratch m_scratch;
  void hostileModel(const std::string& mode) {
    std::ofstream(model + "/model.cfg") << "plugin processhostile\n";
    std::ofstream(model + "/settings.cfg") << "text hostile = " << mode << "\n";
    std::ofstream(model + "/scenario.cfg") << "duration 20\n";
  }
  // The runner (or `program`, with the runner's path among `args`) started
  // with the test's TMPDIR and `environment`, SIGCHLD ignored when asked;
  // its stdout and stderr to files. The process id.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
              bool ignoreChld = false) {
    std::vector<std::string> all{vrx::test::kRunner};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env{marker};
    env.insert(env.end(), environment.begin(), environment.end());
    const std::string outFile = scratch + "/out", errFile = scratch + "/err";
    // Emptied here, not in the child: nothing a runner before wrote is read as this one's.
    std::ofstream(outFile, std::ios::trunc);
    std::ofstream(errFile, std::ios::trunc);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // a plugin's kill(0, ...) that got past the runner stops here
      const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (ignoreChld) signal(SIGCHLD, SIG_IGN);
      for (std::string& e : env) putenv(&e[0]);
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  std::string out() const { return readText(scratch + "/out"); }
  std::string err() const { return readText(scratch + "/err"); }
  // Waits for the runner's stderr to hold `text`.
  bool errHas(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return err().find(text) != std::string::npos; }, limit);
  }
  // No process of the test's own left within `limit`.
  void expectNoneLeft(const std::string& what, std::chrono::milliseconds limit = 1000ms) {
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] { return (left = processesWith(marker)).empty(); }, limit))
        << what << ": left running:" << list(left);
  }
  // No folder of the runner's left in $TMPDIR within `limit`.
  void expectNoFolderLeft(const std::string& what, std::chrono::milliseconds limit = 1000ms) {
    std::vector<std::string> left;
    // The runner's folders are all vrx-*; a sanitizer runtime's files (tsan.rodata.N of a killed process) are not its.
    const auto look = [&] {
      left.clear();
      for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("vrx-", 0) == 0) left.push_back(e.path().filename().string());
      return left.empty();
    };
    EXPECT_TRUE(eventually(look, limit)) << what << ": left in $TMPDIR: " << (left.empty() ? "" : left.front());
  }

  std::string scratch, tmp, model, marker;
};

// A run's forked copy, a setsid daemon, a shell's background job and a
// vfork child all end when the run does; so does a plugin's fork at load in
// --check.
TEST_F(ProcessBoundaryTest, WhatARunStartsEndsWithTheRun) {
  const struct {
    const char* mode;
    bool check;
  } cases[] = {{"fork-and-sleep", false}, {"setsid-daemon", false}, {"shell-background", false},
               {"vfork-sleep", false},    {"fork-at-load", true}};
  for (const auto& c : cases) {
    hostileModel(c.mode);
    std::vector<std::string> args = {"--plugins", vrx::test::kFixtures, model};
    if (c.check) args.insert(args.begin(), "--check");
    const pid_t pid = start(args, c.check ? std::vector<std::string>{"VRX_FIXTURE_FORK_AT_LOAD=1"} : std::vector<std::string>{});
    EXPECT_EQ(vrx::test::waitForExit(pid, 60s), 0) << c.mode << ": " << err();
    expectNoneLeft(c.mode);
  }
}

// kill(0, SIGKILL) in a plugin kills the run's group, not the runner: the
// run ends with its line.
TEST_F(ProcessBoundaryTest, APluginKillingItsGroupEndsTheRunWithALine) {
  hostileModel("kill-group");
  const pid_t pid = start({"--plugins", vrx::test::kFixtures, model});
  EXPECT_EQ(vrx::test::waitForExit(pid, 60s), 6) << err();
  EXPECT_NE(err().find("vrx-runner: plugin processhostile, in run, at t=0: crashed: killed (SIGKILL)\n"), std::string::npos)
      << err();
}

// A SIGTERM to the runner names the call it stopped; one the plugin
// ignores, blocks or takes itself escalates to SIGKILL after the grace, and
// the line says so. Nothing of the run is left either way. One case a test,
// so that the grace of each is waited out beside the others'.
struct StopCase {
  const char* mode;
  const char* line;
};
class StopTest : public ProcessBoundaryTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, AStopNamesTheCallAndEscalatesPastWhatThePluginDefeats) {
  const StopCase& c = GetParam();
  hostileModel(c.mode);
  const pid_t pid = start({"--watchdog", "0", "--plugins", vrx::test::kFixtures, model});
  ASSERT_TRUE(errHas("processhostile: armed\n")) << c.mode << ": " << err();
  kill(pid, SIGTERM);
  EXPECT_EQ(vrx::test::waitForExit(pid, 30s), 128 + SIGTERM) << c.mode << ": " << err();
  EXPECT_NE(err().find(c.line), std::string::npos) << c.mode << ": " << err();
  expectNoneLeft(c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StopTest,
    ::testing::Values(
        StopCase{"sleep-in-run", "vrx-runner: plugin processhostile, in run, at t=0: stopped: terminated (SIGTERM)\n"},
        StopCase{"ignore-term",
                 "vrx-runner: plugin processhostile, in run, at t=0: stopped: terminated (SIGTERM); killed after 2 s\n"},
        StopCase{"block-term",
                 "vrx-runner: plugin processhostile, in run, at t=0: stopped: terminated (SIGTERM); killed after 2 s\n"},
        StopCase{"handle-term",
                 "vrx-runner: plugin processhostile, in run, at t=0: stopped: terminated (SIGTERM); killed after 2 s\n"}),
    [](const ::testing::TestParamInfo<StopCase>& info) {
      std::string name = info.param.mode;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// A child stopped by SIGSTOP (job control, a debugger) is still ended by a
// stop asked of the runner.
TEST_F(ProcessBoundaryTest, AStopEndsAStoppedRun) {
  hostileModel("sleep-in-run");
  const pid_t pid = start({"--watchdog", "0", "--plugins", vrx::test::kFixtures, model});
  ASSERT_TRUE(errHas("processhostile: armed\n")) << err();
  pid_t run = -1;  // the child that loaded the plugin
  for (pid_t child : childrenOf(pid))
    if (readText("/proc/" + std::to_string(child) + "/maps").find("libprocesshostile.so") != std::string::npos) run = child;
  ASSERT_GT(run, 0);
  kill(run, SIGSTOP);
  ASSERT_TRUE(eventually([&] { return procField(run, "State").compare(0, 1, "T") == 0; }, 10s));
  kill(pid, SIGTERM);
  EXPECT_EQ(vrx::test::waitForExit(pid, 30s), 128 + SIGTERM) << err();
  EXPECT_NE(err().find("stopped: terminated (SIGTERM)"), std::string::npos) << err();
  expectNoneLeft("a stopped run");
}

// A runner started with SIGCHLD ignored (an inherited disposition) still
// sees how its children end: a clean run passes and an exploration ends.
TEST_F(ProcessBoundaryTest, IgnoredSigchldFromTheStarterChangesNothing) {
  const std::string example = vrx::test::kExamples + "/thermo";
  pid_t pid = start({"--plugins", vrx::test::kPlugins, example}, {}, true);
  EXPECT_EQ(vrx::test::waitForExit(pid, 60s), 0) << err();
  EXPECT_EQ(out(), readText(example + "/expected.trace"));

  pid = start({"--explore", "4", "--jobs", "2", "--out", scratch + "/found", "--plugins", vrx::test::kPlugins,
               vrx::test::kExamples + "/relay"},
              {}, true);
  EXPECT_EQ(vrx::test::waitForExit(pid, 120s), 0) << err();
  expectNoneLeft("--explore");
  expectNoFolderLeft("--explore");
}

// A stop ends an exploration: its runs (every process of theirs), its
// folder (in $TMPDIR), and one line.
TEST_F(ProcessBoundaryTest, AStopEndsAnExplorationAndItsRuns) {
  const pid_t pid = start({"--explore", "100000", "--jobs", "4", "--out", scratch + "/found", "--plugins",
                           vrx::test::kPlugins, vrx::test::kExamples + "/relay"});
  ASSERT_TRUE(eventually([&] { return childrenOf(pid).size() >= 2; }, 30s)) << err();
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(tmp))
          if (e.path().filename().string().rfind("vrx-explore-", 0) == 0) return true;
        return false;
      },
      10s))
      << "the exploration's folder is not in $TMPDIR";
  kill(pid, SIGTERM);
  EXPECT_EQ(vrx::test::waitForExit(pid, 30s), 128 + SIGTERM) << err();
  EXPECT_NE(err().find("vrx-runner: stopped: terminated (SIGTERM)\n"), std::string::npos) << err();
  expectNoneLeft("a stopped exploration");
  expectNoFolderLeft("a stopped exploration");
}

// SIGKILL of the runner, which can do nothing about it: every process of
// the run is gone 1 s later, a run that took back its death signal too, and
// an exploration's runs and folder.
TEST_F(ProcessBoundaryTest, NothingOutlivesAKilledRunner) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* mode;  // the hostile plugin's, for a batch run
  };
  const Case cases[] = {
      {"a batch run", {"--watchdog", "0", "--plugins", vrx::test::kFixtures, model}, "sleep-in-run"},
      {"a batch run that cleared its death signal", {"--watchdog", "0", "--plugins", vrx::test::kFixtures, model},
       "clear-death-signal"},
      {"a batch run's fork", {"--watchdog", "0", "--plugins", vrx::test::kFixtures, model}, "fork-then-sleep"},
      {"an exploration",
       {"--explore", "100000", "--jobs", "4", "--out", scratch + "/found", "--plugins", vrx::test::kPlugins,
        vrx::test::kExamples + "/relay"},
       nullptr},
  };
  for (const Case& c : cases) {
    if (c.mode != nullptr) hostileModel(c.mode);
    const pid_t pid = start(c.args);
    if (c.mode != nullptr) {
      ASSERT_TRUE(errHas("processhostile: armed\n")) << c.what << ": " << err();
    } else {
      ASSERT_TRUE(eventually([&] { return processesWith(marker).size() >= 5; }, 30s)) << c.what << ": " << err();
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(vrx::test::waitForExit(pid, 10s), 128 + SIGKILL);
    expectNoneLeft(c.what);
    expectNoFolderLeft(c.what);
  }
}

}  // namespace
