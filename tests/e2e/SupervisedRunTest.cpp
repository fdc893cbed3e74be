// The supervising runner's watch over the whole life of the run's process,
// with the overstay fixture (tests/fixtures/Overstay.cpp): a hang outside any
// plugin call is ended, calls that keep coming do not reset the watchdog,
// time the run spends on its reader or stopped from outside is not blamed on
// a plugin, nothing the supervisor does waits on what a plugin made, the
// stderr relay passes lines on in time and within a budget, and the memory
// limit covers every process of the run.
//
// Every case has a deadline far beyond what it needs; a run the fixture
// keeps alive is killed with its process group by the test's own limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RunnerProcess.h"

namespace {

using vrx::test::kFixtures;
using vrx::test::Outcome;
using vrx::test::readAll;
using vrx::test::runRunner;
using Clock = std::chrono::steady_clock;

void write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Lines of `text`.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first child process of `pid` (the run's process under the runner), or
// 0 when there is none within `limit`.
pid_t firstChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    long child = 0;
    if (in >> child && child > 0) return static_cast<pid_t>(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Reads `fd` into `*seen` until it holds `text`, the pipe closes or
// `limit` passes; whether it was seen.
bool readUntil(int fd, const std::string& text, std::string* seen, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (seen->find(text) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen->append(buffer, static_cast<std::size_t>(n));
  }
  return seen->find(text) != std::string::npos;
}

class SupervisedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "supervised-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/model'").c_str());
    model = dir + "/model";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // The overstay plugin (or `plugin`) in `mode`, for a scenario of `scenario`.
  void overstay(const std::string& mode, const std::string& scenario = "duration 20\n",
                const std::string& plugin = "overstay") {
    write(model + "/model.cfg", "plugin " + plugin + "\n");
    write(model + "/settings.cfg", "text overstay = " + mode + "\n");
    write(model + "/scenario.cfg", scenario);
    write(model + "/pool.dp", "0 int 7\n");
  }
  Outcome run(std::vector<std::string> extra, int limitSeconds = 60) {
    std::vector<std::string> args{"--plugins", kFixtures};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(model);
    return runRunner(args, dir, limitSeconds);
  }
  // A run that ended in time with `exit` and a first stderr line holding
  // `line` (a crash's frames may follow it).
  void expectEnded(const std::string& label, const Outcome& o, int exit, const std::string& line) {
    EXPECT_FALSE(o.timedOut) << label << ": did not end\nstderr: " << o.err.substr(0, 2000);
    EXPECT_EQ(o.exit, exit) << label << "\nstderr: " << o.err.substr(0, 2000);
    const std::vector<std::string> lines = linesOf(o.err);
    ASSERT_FALSE(lines.empty()) << label;
    EXPECT_NE(lines.front().find(line), std::string::npos) << label << ": stderr lacks \"" << line << "\":\n"
                                                          << o.err.substr(0, 2000);
  }

  std::string dir, model;
};

// A run that hangs where no plugin call of the main task runs: in a
// plugin's exit handler or static destructor (run at unloading, or at the
// process's end for a library kept loaded), or in the host waiting for a
// listener that never returns on a plugin's own thread.
TEST_F(SupervisedRunTest, AHangOutsideAnyMainTaskCallIsEnded) {
  const struct {
    const char* mode;
    const char* plugin;
    const char* scenario;
    const char* line;
  } cases[] = {
      // An exit handler of a library kept loaded runs at the process's end
      // (unloaded, the thread sanitizer's runtime runs it after the unmapping).
      {"spin-at-exit", "overstaynodelete", "duration 20\n",
       "vrx-runner: no plugin call (after the run): the process did not end within 1 s of the run's end"},
      {"spin-in-destructor", "overstay", "duration 20\n",
       "vrx-runner: plugin liboverstay.so, in unloading (static destructors), at t=20: no return after 1 s"},
      {"spin-in-destructor", "overstaynodelete", "duration 20\n",
       "vrx-runner: no plugin call (after the run): the process did not end within 1 s of the run's end"},
      {"listener-on-thread", "overstay", "duration 20\nat 10 event 0f0e0d0c-0b0a-4908-8706-050403020100 a0a1a2a3-a4a5-46a7-a8a9-aaabacadaeaf\n",
       "vrx-runner: plugin overstay, in a thread of its own, at t=10: the run stood still for 1 s while it ran"},
  };
  for (const auto& c : cases) {
    overstay(c.mode, c.scenario, c.plugin);
    const Outcome o = run({"--watchdog", "1"});
    expectEnded(std::string(c.mode) + " in " + c.plugin, o, 9, c.line);
  }
}

// Plugin calls made inside one call (a listener that re-adds itself and is
// sent again, a factory that keeps resolving, an item notified for ever)
// are that call's time: the call that made them has the watchdog's budget.
TEST_F(SupervisedRunTest, CallsThatKeepComingInsideACallDoNotResetTheWatchdog) {
  const struct {
    const char* mode;
    const char* line;
  } cases[] = {
      {"readd-listener", "vrx-runner: plugin overstay, in run, at t=0: no return after 1 s, making "},
      {"resolve-forever", "vrx-runner: plugin overstay, in factory, at t=0: no return after 1 s, making "},
      {"notify-forever", "vrx-runner: plugin overstay, in run, at t=0: no return after 1 s, making "},
  };
  for (const auto& c : cases) {
    overstay(c.mode);
    const Outcome o = run({"--watchdog", "1"});
    expectEnded(c.mode, o, 9, c.line);
    EXPECT_NE(o.err.find(" further plugin calls in it"), std::string::npos) << c.mode << ": " << o.err;
  }
}

// A reader that pauses longer than the watchdog's budget while the trace is
// written from inside a plugin call: the run waits for it and ends well.
TEST_F(SupervisedRunTest, AReaderThatPausesIsNotAPluginsHang) {
  overstay("log-lots");
  int out = -1;
  const pid_t pid = vrx::test::startRunner({"--plugins", kFixtures, "--watchdog", "1", model}, &out, false,
                                           dir + "/runner.err");
  ASSERT_GT(pid, 0);
  std::string seen;
  ASSERT_TRUE(readUntil(out, "line 0 of many", &seen, std::chrono::seconds(30))) << seen.substr(0, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the reader's pause
  readUntil(out, "\nhost blocks left: ", &seen, std::chrono::seconds(120));
  close(out);
  EXPECT_EQ(vrx::test::waitForExit(pid, std::chrono::seconds(60)), 0) << readAll(dir + "/runner.err");
  EXPECT_EQ(readAll(dir + "/runner.err"), "");
  EXPECT_NE(seen.find("line 3999 of many"), std::string::npos);
}

// A reader that goes away (`| head -1`) while a plugin call writes the
// trace is the host's failure, also when the plugin put SIGPIPE's default
// action (ending the process) back.
TEST_F(SupervisedRunTest, AReaderThatGoesAwayIsNeverAPluginsCrash) {
  for (const char* mode : {"log-lots", "sigpipe-default"}) {
    overstay(mode);
    int out = -1;
    const pid_t pid = vrx::test::startRunner({"--plugins", kFixtures, model}, &out, false, dir + "/runner.err");
    ASSERT_GT(pid, 0);
    std::string seen;
    ASSERT_TRUE(readUntil(out, "line 0 of many", &seen, std::chrono::seconds(30))) << seen.substr(0, 2000);
    close(out);
    EXPECT_EQ(vrx::test::waitForExit(pid, std::chrono::seconds(60)), 4) << mode << ": " << readAll(dir + "/runner.err");
    EXPECT_EQ(readAll(dir + "/runner.err"), "vrx-runner: the trace could not be written: Broken pipe\n") << mode;
  }
}

// The run's process stopped from outside during a call (SIGSTOP to it, or a
// terminal's stop to the runner's whole process group), longer than the
// watchdog's budget, then continued: the call goes on and the run ends well.
TEST_F(SupervisedRunTest, AStopFromOutsideIsNotAPluginsHang) {
  overstay("busy-in-run");
  for (const bool wholeGroup : {false, true}) {
    int out = -1;
    const pid_t pid = vrx::test::startRunner({"--plugins", kFixtures, "--watchdog", "3", model}, &out, false,
                                             dir + "/runner.err");
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);  // a job of its own, as a shell makes it
    std::string seen;
    ASSERT_TRUE(readUntil(out, "run runnable #1 (overstay)\n", &seen, std::chrono::seconds(30))) << seen;
    const pid_t child = firstChild(pid, std::chrono::seconds(5));
    ASSERT_GT(child, 0);
    if (wholeGroup)
      kill(-pid, SIGTSTP);
    else
      kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // the length of the stop
    kill(-pid, SIGCONT);
    kill(child, SIGCONT);
    readUntil(out, "\nhost blocks left: ", &seen, std::chrono::seconds(60));
    close(out);
    EXPECT_EQ(vrx::test::waitForExit(pid, std::chrono::seconds(60)), 0)
        << (wholeGroup ? "group stopped: " : "child stopped: ") << readAll(dir + "/runner.err");
  }
}

// After the run's process ended: a process the plugin forked that keeps
// writing to the inherited stderr does not keep the runner, and a crash's
// frames are named without opening a debug link that is a FIFO.
TEST_F(SupervisedRunTest, TheSupervisorWaitsOnNothingAPluginMade) {
  Outcome o;
  for (const char* mode : {"stderr-grandchild", "stderr-flood-grandchild"}) {
    overstay(mode);  // writes for 20 s, or until nobody reads
    o = run({}, 30);
    EXPECT_LT(o.seconds, 15) << mode << ": the runner waited for its run's forked process";
    EXPECT_EQ(o.exit, 0) << mode << ": " << o.err.substr(0, 2000);
  }

  // A stripped copy whose debug link names a FIFO beside it.
  const std::string library = dir + "/libcrashing.so", debug = dir + "/crashing.debug";
  write(debug, "");
  ASSERT_EQ(std::system(("objcopy --strip-debug --add-gnu-debuglink='" + debug + "' '" + kFixtures +
                         "/liboverstay.so' '" + library + "'")
                            .c_str()),
            0);
  std::remove(debug.c_str());
  ASSERT_EQ(mkfifo(debug.c_str(), 0644), 0);
  write(model + "/model.cfg", "plugin " + library + "\n");
  write(model + "/settings.cfg", "text overstay = crash-in-run\n");
  o = run({}, 30);
  expectEnded("debug link to a FIFO", o, 6, "crashed: segmentation fault");
}

// A line the run writes to stderr while it goes on reaches the terminal
// then, not when the next line or the run's end comes.
TEST_F(SupervisedRunTest, ALineOnStderrIsPassedOnWhileTheRunGoesOn) {
  overstay("say-then-wait");
  int out = -1;
  const pid_t pid = vrx::test::startRunner({"--plugins", kFixtures, "--watchdog", "10", model}, &out, true);
  ASSERT_GT(pid, 0);
  // Its stdout and stderr in one pipe: the trace's end comes after the
  // call, from the run's process itself.
  std::string seen;
  readUntil(out, "\nhost blocks left: ", &seen, std::chrono::seconds(60));
  readUntil(out, "overstay: a word before a long call\n", &seen, std::chrono::seconds(10));
  close(out);
  EXPECT_EQ(vrx::test::waitForExit(pid, std::chrono::seconds(60)), 0) << seen;
  const std::size_t said = seen.find("overstay: a word before a long call\n");
  ASSERT_NE(said, std::string::npos) << seen;
  EXPECT_LT(said, seen.find("\nend\n")) << "the line came only at the run's end:\n" << seen;
}

// What the relay passes on is bounded: 64 MiB of lines end in a note, and a
// 16 MiB line is one cut line with a note, not hundreds of pieces.
TEST_F(SupervisedRunTest, TheRelayKeepsABudgetAndCutsALongLineOnce) {
  // The watchdog is not what is shown: 64 MiB through the relay may take a
  // sanitizer build on a busy machine longer than its budget.
  overstay("flood-stderr");
  Outcome o = run({"--watchdog", "0"}, 120);
  EXPECT_EQ(o.exit, 0) << o.err.substr(0, 1000);
  EXPECT_LT(o.err.size(), 2u << 20);
  EXPECT_NE(o.err.find("vrx-runner: the run's stderr passed 1 MiB: the rest of it is not shown\n"), std::string::npos)
      << o.err.substr(o.err.size() > 1000 ? o.err.size() - 1000 : 0);

  overstay("huge-line");
  o = run({"--watchdog", "0"}, 120);
  EXPECT_EQ(o.exit, 0) << o.err.substr(0, 1000);
  const std::vector<std::string> lines = linesOf(o.err);
  ASSERT_EQ(lines.size(), 2u) << o.err.substr(0, 1000);
  EXPECT_EQ(lines[0].compare(0, 64, std::string(64, 'x')), 0);
  EXPECT_NE(lines[0].find("more bytes of this line cut)"), std::string::npos) << lines[0].substr(lines[0].size() - 200);
  EXPECT_LT(lines[0].size(), 8192u);
  EXPECT_EQ(lines[1], "overstay: after the huge line");
}

// The memory limit counts every process of the run and the shared memory
// it holds: a forked process's heap, a memfd nobody maps.
TEST_F(SupervisedRunTest, TheMemoryLimitCoversEveryProcessOfTheRun) {
  for (const char* mode : {"allocate-in-fork", "fill-memfd"}) {
    overstay(mode);
    const Outcome o = run({"--memory-limit", "100", "--watchdog", "0"}, 60);
    expectEnded(mode, o, 4, "plugin overstay, in run, at t=0: over the memory limit of 100 MiB (--memory-limit)");
  }
}

}  // namespace
