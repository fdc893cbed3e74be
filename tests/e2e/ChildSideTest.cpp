// What the run's own process keeps for itself against a plugin that turns on
// it (tests/fixtures/ChildHostile.cpp): its trace, written by it alone and
// holding nothing a plugin printed; the trace's budget, however the lines
// come; --check's loads inside the call boundary; its paths, whatever the
// working folder becomes; its count of threads with no descriptor left.
#include <signal.h>
#include <sys/resource.h>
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

using vrx::test::kExamples;
using vrx::test::kFixtures;
using vrx::test::kPlugins;
using vrx::test::Outcome;
using vrx::test::readAll;
using vrx::test::runRunner;

void write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::size_t countLines(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  std::size_t n = 0;
  for (std::string l; std::getline(lines, l);) n += l == line;
  return n;
}

// Whether `pid` (not a child of this process) has ended: gone, or a zombie
// nobody reaped yet.
bool ended(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// The runner started from `folder` (relative paths are taken from there).
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) {
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) m_before = here;
    if (::chdir(folder.c_str()) != 0) ADD_FAILURE() << "cannot enter " << folder;
  }
  ~WorkingFolder() {
    if (!m_before.empty() && ::chdir(m_before.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << m_before;
  }

 private:
  std::string m_before;
};

class ChildSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "child-side-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/model'").c_str());
    model = dir + "/model";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // A model of the fixture alone, in `mode`.
  void hostile(const std::string& mode, const std::string& settings = "", const std::string& scenario = "duration 20\n") {
    write(model + "/model.cfg", "plugin childhostile\n");
    write(model + "/settings.cfg", "text childhostile = " + mode + "\n" + settings);
    write(model + "/scenario.cfg", scenario);
  }

  std::string dir, model;
};

// A copy of the run's process that a plugin forked, returning into the host
// as the run does, writes no line of the trace; neither does a shell a
// plugin starts, nor the plugin's own prints to standard output, which go
// to stderr, escaped. Both for stdout and for an -o file.
TEST_F(ChildSideTest, OnlyTheRunsOwnProcessWritesTheTrace) {
  for (const bool toFile : {false, true}) {
    const std::string label = toFile ? "-o" : "stdout";
    const std::string traceFile = dir + "/trace.txt";
    std::vector<std::string> args{"--plugins", kFixtures};
    if (toFile) args.insert(args.end(), {"-o", traceFile});
    args.push_back(model);

    const std::string pidFile = dir + "/copy.pid";
    std::remove(pidFile.c_str());
    hostile("fork-and-return", "text childhostile.file = " + pidFile + "\n");
    Outcome o = runRunner(args, dir, 30);
    ASSERT_FALSE(o.timedOut) << label;
    const pid_t copy = static_cast<pid_t>(std::atol(readAll(pidFile).c_str()));
    ASSERT_GT(copy, 0) << label << ": the plugin did not fork\n" << o.err;
    // The copy runs the rest of the model on its own: its lines, if any,
    // are all written once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended(copy) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool copyEnded = ended(copy);
    if (!copyEnded) ::kill(copy, SIGKILL);
    ASSERT_TRUE(copyEnded) << label << ": the forked copy did not end";
    std::string trace = toFile ? readAll(traceFile) : o.out;
    EXPECT_EQ(countLines(trace, "end"), 1u) << label << ":\n" << trace;
    EXPECT_EQ(countLines(trace, "model model"), 1u) << label << ":\n" << trace;

    hostile("print-and-shell");
    o = runRunner(args, dir, 30);
    ASSERT_FALSE(o.timedOut) << label;
    EXPECT_EQ(o.exit, 0) << label << "\n" << o.err.substr(0, 2000);
    trace = toFile ? readAll(traceFile) : o.out;
    EXPECT_EQ(trace.find("forged"), std::string::npos) << label << ":\n" << trace.substr(0, 2000);
    EXPECT_EQ(trace.find('\x1b'), std::string::npos) << label;
    EXPECT_EQ(trace.find("xxxxxxxx"), std::string::npos) << label;
    EXPECT_EQ(countLines(trace, "end"), 1u) << label;
    // Where a plugin's prints do go: stderr, escaped as any line of the run's.
    EXPECT_NE(o.err.find("t=5 forged by a shell\n"), std::string::npos) << label;
    EXPECT_NE(o.err.find("t=3 forged \\x1B[2J\\x1B]0;title\\x07 line\n"), std::string::npos) << label;
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << label;
    if (toFile) {
      EXPECT_EQ(o.out, "") << label;
    }
  }
}

// A factory that resolves a component in a loop makes a trace line each
// time, all inside one call, where the run cannot stop between lines: the
// trace still ends near its budget, with a line that says it was cut.
TEST_F(ChildSideTest, TheTraceBudgetHoldsInsideOneCall) {
  for (const char* format : {"text", "json"}) {
    hostile("resolve-loop");
    // The loop is one factory call: in a sanitizer build on a busy machine
    // its megabyte of lines may take longer than the watchdog's budget,
    // which is not what is tested here (the test's own limit still holds).
    const Outcome o = runRunner({"--plugins", kFixtures, "--format", format, "--max-trace", "1", "--watchdog", "0", model},
                                dir, 60);
    ASSERT_FALSE(o.timedOut) << format;
    EXPECT_EQ(o.exit, 4) << format << "\n" << o.err;
    EXPECT_NE(o.err.find("the trace reached its budget of 1 MiB at t=0 (--max-trace)"), std::string::npos)
        << format << "\n" << o.err;
    // The shutdown's lines may pass the budget by up to 256 KiB.
    EXPECT_LT(o.out.size(), (1u << 20) + (256u << 10) + 4096) << format;
    EXPECT_GT(o.out.size(), 1u << 20) << format;
    EXPECT_NE(o.out.find("trace cut: past its budget of 1 MiB (--max-trace), the lines after this one are left out"),
              std::string::npos)
        << format << ":\n" << o.out.substr(o.out.size() > 2000 ? o.out.size() - 2000 : 0);
  }
}

// --check loads a plugin that could not be loaded at once a second time,
// lazily, to name its undefined symbols: its static constructors run then,
// inside the call boundary as in the first load, so a crash or a hang there
// is the plugin's, by name.
TEST_F(ChildSideTest, CheckLoadsEveryPluginInsideTheCallBoundary) {
  const std::string plugin = kFixtures + "/libchildhostilelazy.so";
  write(model + "/model.cfg", "plugin " + plugin + "\n");
  struct Case {
    const char* constructor;
    int exit;
    const char* line;
  } cases[] = {
      {"", 3, "undefined symbol vrx_fixture_function_nothing_provides the host does not provide"},
      {"crash", 6,
       "vrx-runner: plugin libchildhostilelazy.so, in loading (static constructors), at t=0: crashed: segmentation "
       "fault"},
      {"hang", 9, "vrx-runner: plugin libchildhostilelazy.so, in loading (static constructors), at t=0: no return after 1 s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> environment;
    if (*c.constructor) environment.push_back(std::string("VRX_FIXTURE_CONSTRUCTOR=") + c.constructor);
    const Outcome o = runRunner({"--check", "--watchdog", "1", model}, dir, 15, environment);
    EXPECT_FALSE(o.timedOut) << c.constructor;
    EXPECT_EQ(o.exit, c.exit) << c.constructor << "\n" << o.err;
    EXPECT_NE(o.err.find(c.line), std::string::npos) << c.constructor << "\n" << o.err;
  }
}

// A plugin that changes the working folder (here in its factory, before the
// first frame) does not move what the runner writes: --frames, --listeners,
// -o and the model folder given as relative paths are the ones the runner
// was started with.
TEST_F(ChildSideTest, RelativePathsStayWhereTheRunnerWasStarted) {
  std::system(("cp -r '" + kExamples + "/showcase/.' '" + model + "/'").c_str());
  std::remove((model + "/expected.trace").c_str());
  const std::string elsewhere = dir + "/elsewhere";
  std::system(("mkdir -p '" + elsewhere + "'").c_str());
  write(model + "/model.cfg", readAll(model + "/model.cfg") + "plugin childhostile\n");
  write(model + "/settings.cfg", readAll(model + "/settings.cfg") + "text childhostile = chdir-in-factory\n" +
                                     "text childhostile.file = " + elsewhere + "\n");
  write(model + "/scenario.cfg", "duration 1000\n");
  Outcome o;
  {
    WorkingFolder from(dir);
    o = runRunner({"--plugins", kPlugins, "--plugins", kFixtures, "--frames", "frames", "--listeners", "listeners",
                   "-o", "trace.txt", "model"},
                  dir, 60);
  }
  ASSERT_FALSE(o.timedOut);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(readAll(dir + "/frames/item14-00001.png"), "");
  EXPECT_NE(readAll(dir + "/frames/item15-00002.png"), "");
  EXPECT_NE(readAll(dir + "/listeners"), "");
  EXPECT_EQ(countLines(readAll(dir + "/trace.txt"), "end"), 1u);
  EXPECT_EQ(readAll(elsewhere + "/listeners"), "") << "written where the plugin went";
}

// A thread a plugin never joined is seen at the end of the run also when
// the plugin took every descriptor the process may have.
TEST_F(ChildSideTest, AStrayThreadIsSeenWithNoDescriptorLeft) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker of this build tests memory through a
  // pipe of its own: with no descriptor left it takes every object for a
  // wild one and ends the run. The default and thread builds check this.
  GTEST_SKIP() << "the sanitizer runtime needs a free descriptor";
#endif
  hostile("stray-thread-no-descriptors");
  const Outcome o = runRunner({"--plugins", kFixtures, model}, dir, 30, {}, -1, {{RLIMIT_NOFILE, 128}});
  ASSERT_FALSE(o.timedOut);
  EXPECT_EQ(o.exit, 4) << o.err;
  EXPECT_NE(o.err.find("1 thread that a plugin started still runs at the end of the run (never joined)"),
            std::string::npos)
      << o.err;
}

// Loops of new plugin calls, each a call of its own: a change task that
// notifies again (every pass a commit line of relay's), a listener that adds
// itself again and sends its event again. Whatever ends them, the trace
// stays within its budget and the run within its memory limit.
TEST_F(ChildSideTest, LoopsOfPluginCallsKeepTheTraceAndMemoryBudgets) {
  std::system(("cp -r '" + kExamples + "/relay/.' '" + model + "/'").c_str());
  std::remove((model + "/expected.trace").c_str());
  struct Case {
    const char* mode;
    const char* models;  // model.cfg
    const char* settings;
  } cases[] = {
      {"notify-loop", "plugin relay\nplugin childhostile\n", "path datapoolFile = datapool.dp\n"},
      {"relisten", "plugin childhostile\n", ""},
  };
  for (const Case& c : cases) {
    write(model + "/model.cfg", c.models);
    write(model + "/settings.cfg", std::string(c.settings) + "text childhostile = " + c.mode + "\n");
    write(model + "/scenario.cfg", "duration 20\n");
    const Outcome o = runRunner({"--plugins", kPlugins, "--plugins", kFixtures, "--max-trace", "1", "--memory-limit",
                                 "256", model},
                                dir, 60);
    ASSERT_FALSE(o.timedOut) << c.mode;
    EXPECT_EQ(o.exit, 4) << c.mode << "\n" << o.err;
    const bool budget = o.err.find("the trace reached its budget of 1 MiB") != std::string::npos ||
                        o.err.find("over the memory limit of 256 MiB (--memory-limit)") != std::string::npos;
    EXPECT_TRUE(budget) << c.mode << ": not ended by a budget:\n" << o.err;
    EXPECT_LT(o.out.size(), (1u << 20) + (256u << 10) + 4096) << c.mode;
#ifndef VRX_SANITIZED
    EXPECT_LT(o.peakKb, 300 * 1024) << c.mode;
#endif
  }
}

}  // namespace
