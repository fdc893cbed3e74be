// The reload's trial alone: the session's stimuli replayed by the built
// runner in a process of its own on the files tried, how it ended, and
// nothing of it left in $TMPDIR; a stop ends a trial held in a plugin call.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RunnerProcess.h"
#include "vrx/host/TrialRun.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vrx::host::Trial;
using vrx::host::TrialOutcome;

// A scratch folder that stands for $TMPDIR while the test runs.
class TrialRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vrx-trialtest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp = pattern;
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmp = old, hadTmp = true;
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp)
      setenv("TMPDIR", oldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(tmp);
  }
  // A trial of the reload model on the fixture's build `variant`, the
  // session having set item 0 to `value` at t=50 when `value` is not 0.
  Trial trialOf(const std::string& variant, int value) const {
    Trial trial;
    trial.program = vrx::test::kRunner;
    trial.options.modelDir = std::string(VRX_E2E_MODELS) + "/reload";
    trial.options.pluginFiles = {{"reloadable", vrx::test::kFixtures + "/lib" + variant + ".so"}};
    if (value != 0) {
      vrx::host::Stimulus set;
      set.time = 50;
      set.item = 0;
      set.words = std::to_string(value);
      trial.stimuli.push_back(set);
    }
    trial.to = 200;
    return trial;
  }
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename());
    return left;
  }

  std::string tmp, oldTmp;
  bool hadTmp = false;
  std::atomic<bool> stop{false};
};

// Each build either replays the session or fails it as its own batch run
// does; the crash and the exception come only from the session's stimulus,
// so a trial without it passes on the same files.
TEST_F(TrialRunTest, TheTrialEndsAsTheSessionReplayedOnTheFilesDoes) {
  struct Case {
    const char* variant;
    int value;  // item 0 set by the session; 0: no stimulus
    int code;
    const char* failure;  // a part of the failure line; "" for none
  } cases[] = {
      {"reloadable2", 5, vrx::host::kExitOk, ""},
      {"reloadablecrash", 0, vrx::host::kExitOk, ""},
      {"reloadablecrash", 5, vrx::host::kExitPluginCrashed, "crashed: segmentation fault"},
      {"reloadablethrow", 5, vrx::host::kExitPluginThrew, "exception: item 0 is not 0"},
      {"reloadablebroken", 5, vrx::host::kExitPlugin, "libreloadablebroken.so is not a plugin"},
  };
  for (const Case& c : cases) {
    const TrialOutcome outcome = vrx::host::runTrial(trialOf(c.variant, c.value), stop);
    const std::string name = std::string(c.variant) + " with item 0 set to " + std::to_string(c.value);
    EXPECT_TRUE(outcome.started) << name;
    EXPECT_EQ(outcome.code, c.code) << name << ": " << outcome.failure;
    if (*c.failure == '\0') {
      EXPECT_EQ(outcome.failure, "") << name;
    } else {
      EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << name << ": " << outcome.failure;
      EXPECT_NE(outcome.failure.rfind("vrx-runner: ", 0), 0u) << "the line keeps the runner's prefix";
    }
    EXPECT_EQ(leftInTmp(), std::vector<std::string>()) << name;
  }
}

TEST_F(TrialRunTest, AProgramThatCannotStartIsNoTrial) {
  Trial trial = trialOf("reloadable2", 5);
  trial.program = tmp + "/no-such-runner";
  const TrialOutcome outcome = vrx::host::runTrial(trial, stop);
  EXPECT_FALSE(outcome.started);
  EXPECT_NE(outcome.code, vrx::host::kExitOk);
  EXPECT_EQ(outcome.failure, "the trial run " + trial.program + " could not be started");
  EXPECT_EQ(leftInTmp(), std::vector<std::string>());
}

// A trial held in a plugin call (at most 20 s by the fixture) ends soon
// after the session is stopped, and takes its folder with it.
TEST_F(TrialRunTest, AStopEndsATrialHeldInAPluginCall) {
  const std::string hold = tmp + "/hold";
  std::ofstream(hold) << "hold\n";
  setenv("VRX_FIXTURE_HOLD", hold.c_str(), 1);
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(hold + ".held") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    stopped = std::chrono::steady_clock::now();
    stop = true;
  });
  Trial trial = trialOf("reloadablehold", 5);
  trial.watchdogSeconds = 0;  // the stop, not the trial's watchdog, is to end it
  const TrialOutcome outcome = vrx::host::runTrial(trial, stop);
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  unsetenv("VRX_FIXTURE_HOLD");
  ASSERT_TRUE(fs::exists(hold + ".held")) << "the trial never reached the stimulus: " << outcome.failure;
  EXPECT_TRUE(outcome.started);
  EXPECT_NE(outcome.code, vrx::host::kExitOk);
  EXPECT_LT(ended - stopped, 10s) << "the trial ran on after the stop";
  fs::remove(hold);
  fs::remove(hold + ".held");
  EXPECT_EQ(leftInTmp(), std::vector<std::string>());
}

}  // namespace
