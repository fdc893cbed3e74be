// The runner against hostile model folders and plugins, run as a separate
// process: every case must end within its time with its documented exit
// code and, when it fails, exactly one line on stderr that says why; never a
// hang, a crash report or memory that grows with the input.
//
// With VRX_HOSTILE_TABLE=FILE set, each case also appends a row (case, exit
// code, stderr line, peak memory, time) to FILE: docs/reliability.md's table.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ImageResources.h"
#include "support/ReferenceMandelbrot.h"
#include "support/RunnerProcess.h"
#include "vrx/host/PngFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vrx::test::kExamples;
using vrx::test::kFixtures;
using vrx::test::kPlugins;
using vrx::test::Outcome;
using vrx::test::readAll;
using vrx::test::runRunner;

void write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

class HostileRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "hostile-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/model'").c_str());
    model = dir + "/model";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // A model folder from an example, with its scenario replaced.
  void fromExample(const std::string& name, const std::string& scenario) {
    std::system(("cp -r '" + kExamples + "/" + name + "/.' '" + model + "/'").c_str());
    std::remove((model + "/expected.trace").c_str());
    write(model + "/scenario.cfg", scenario);
  }
  Outcome run(std::vector<std::string> extra = {}, int limitSeconds = 20, const std::string& plugins = kPlugins) {
    std::vector<std::string> args{"--plugins", plugins};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(model);
    return runRunner(args, dir, limitSeconds);
  }

  // The checks every case shares: in time, the exit code, one line on stderr
  // holding `line` (or nothing on stderr for a clean exit), bounded memory.
  void expectOutcome(const char* label, const Outcome& o, int exit, const std::string& line) {
    EXPECT_FALSE(o.timedOut) << label << ": did not end";
    EXPECT_EQ(o.exit, exit) << label << "\nstderr: " << o.err;
    if (line.empty()) {
      EXPECT_EQ(o.err, "") << label;
    } else {
      EXPECT_NE(o.err.find(line), std::string::npos) << label << ": stderr lacks \"" << line << "\":\n" << o.err;
      // One line, and under a crash's line the plugin frames of its stack
      // (with the notes of folded and left-out frames).
      std::istringstream lines(o.err);
      std::string text, first;
      int others = 0;
      while (std::getline(lines, text)) {
        if (first.empty()) first = text;
        else if (text.rfind("  at plugin ", 0) != 0 && text.rfind("  ... ", 0) != 0) ++others;
      }
      EXPECT_EQ(others, 0) << label << ": not one line:\n" << o.err;
      EXPECT_LT(first.size(), 400u) << label;
    }
#ifndef VRX_SANITIZED
    EXPECT_LT(o.peakKb, 64 * 1024) << label << ": peak memory";
#endif
    if (const char* table = std::getenv("VRX_HOSTILE_TABLE")) {
      std::string shown = o.err.empty() ? "(none)" : o.err.substr(0, o.err.size() - 1);
      for (std::size_t at = shown.find(dir); at != std::string::npos; at = shown.find(dir)) shown.replace(at, dir.size(), "…");
      char figures[64];
      std::snprintf(figures, sizeof figures, "%.1f MB | %d ms", o.peakKb / 1024.0, static_cast<int>(o.seconds * 1000));
      std::ofstream(table, std::ios::app) << "| " << label << " | " << o.exit << " | `" << shown << "` | " << figures
                                          << " |\n";
    }
  }

  std::string dir, model;
};

TEST_F(HostileRunTest, SpecialFilesAreRefusedNamingTheFileAndWhatItIs) {
  struct Case {
    const char* label;
    const char* special;  // created as a FIFO or a directory at this name
    bool fifo;
    const char* settings;
    int exit;
    const char* line;
  } cases[] = {
      {"FIFO as datapool file", "pool.dp", true, "path datapoolFile = pool.dp\n", 2, "pool.dp: is a FIFO, not a file"},
      {"directory as datapool file", "pool.dp", false, "path datapoolFile = pool.dp\n", 2,
       "pool.dp: is a directory, not a file"},
      {"FIFO as scenario.cfg", "scenario.cfg", true, "", 2, "scenario.cfg: is a FIFO, not a file"},
      {"directory as settings.cfg", "settings.cfg", false, "", 2, "settings.cfg: is a directory, not a file"},
      {"FIFO as model.cfg", "model.cfg", true, "", 2, "model.cfg: is a FIFO, not a file"},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + model + "' && mkdir -p '" + model + "'").c_str());
    if (std::string(c.special) != "model.cfg") write(model + "/model.cfg", "plugin relay\n");
    if (*c.settings) write(model + "/settings.cfg", c.settings);
    const std::string special = model + "/" + c.special;
    ASSERT_EQ(c.fifo ? mkfifo(special.c_str(), 0644) : mkdir(special.c_str(), 0755), 0) << c.label;
    expectOutcome(c.label, run({}, 10), c.exit, c.line);
  }
}

TEST_F(HostileRunTest, PluginFilesThatAreNotLibrariesAreRefused) {
  const std::string fifo = dir + "/libfifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  write(model + "/model.cfg", "plugin " + fifo + "\n");
  expectOutcome("FIFO as plugin", run({}, 10), 3, "libfifo.so cannot be loaded: it is a FIFO, not a file");
  expectOutcome("FIFO as plugin (--check)", run({"--check"}, 10), 3, "libfifo.so: is a FIFO, not a file");
  write(model + "/model.cfg", "plugin /dev/zero\n");
  expectOutcome("/dev/zero as plugin (--check)", run({"--check"}, 10), 3,
                "/dev/zero: is a character device, not a file");
}

// ELF files whose offsets wrap past 2^64 when added up.
TEST_F(HostileRunTest, CraftedElfHeadersAreRefusedByTheCheck) {
  const std::string real = readAll(kPlugins + "/librelay.so");
  ASSERT_GT(real.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, real.data(), sizeof header);
  struct Case {
    const char* label;
    std::string bytes;
    const char* line;
  };
  std::vector<Case> cases;
  {
    std::string b = real;
    Elf64_Ehdr h = header;
    h.e_shoff = ~0ull - 100;  // offset + count * size wraps
    std::memcpy(&b[0], &h, sizeof h);
    cases.push_back({"section table offset wraps", b, "damaged section table"});
  }
  {
    std::string b = real;
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
      Elf64_Shdr s;
      std::memcpy(&s, b.data() + header.e_shoff + i * sizeof s, sizeof s);
      if (s.sh_type != SHT_DYNSYM) continue;
      s.sh_offset = ~0ull - 15;  // offset + size wraps to a small number
      s.sh_size = 64;
      std::memcpy(&b[header.e_shoff + i * sizeof s], &s, sizeof s);
    }
    cases.push_back({"symbol table offset wraps", b, "damaged symbol table"});
  }
  {
    // The link index one past the last section: the first index not there.
    std::string b = real;
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
      Elf64_Shdr s;
      std::memcpy(&s, b.data() + header.e_shoff + i * sizeof s, sizeof s);
      if (s.sh_type != SHT_DYNSYM) continue;
      s.sh_link = header.e_shnum;
      std::memcpy(&b[header.e_shoff + i * sizeof s], &s, sizeof s);
    }
    cases.push_back({"symbol table linked to the section count", b, "damaged symbol table"});
  }
  {
    std::string b = real.substr(0, 448);
    cases.push_back({"448-byte ELF prefix", b, "damaged section table"});
  }
  for (const Case& c : cases) {
    write(dir + "/libcrafted.so", c.bytes);
    write(model + "/model.cfg", "plugin " + dir + "/libcrafted.so\n");
    expectOutcome(c.label, run({"--check"}, 10), 3, c.line);
  }
}

TEST_F(HostileRunTest, RefusalsAreOneShortEscapedLine) {
  struct Case {
    const char* label;
    std::string datapool, scenario;
    const char* line;
  } cases[] = {
      {"500 KB unknown type word", "1 " + std::string(500000, 'w') + "\n", "",
       "pool.dp:1: item 1: unknown type 'wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww...'"},
      {"quoted newline as type", "1 \"in\\nt\" 3\n", "", "pool.dp:1: item 1: unknown type 'in\\nt'"},
      {"terminal escape in a value", "1 int 0\n", "duration 10\nat 0 set 1 \x1b[2J\n",
       "scenario.cfg:2: item 1: '\\x1B[2J' is not a 32-bit integer"},
      {"escape in a scenario time", "1 int 0\n", "duration 10\nat \"1\x1b\" set 1 2\n",
       "scenario.cfg:2: '1\\x1B' is not a time"},
      {"octal-looking number", "1 int 010\n", "", "pool.dp:1: item 1: '010' is not a 32-bit integer"},
      {"520,000 integers in an event", "1 int 0\n",
       [] {
         std::string s = "duration 10\nat 0 event d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719 "
                         "3fb0949e-e8bb-4761-9442-498412daa5c9";
         for (int i = 0; i < 520000; ++i) s += " 1";
         return s + "\n";
       }(),
       "scenario.cfg:2: more than 65536 integers"},
  };
  for (const Case& c : cases) {
    write(model + "/model.cfg", "plugin relay\n");
    write(model + "/settings.cfg", "path datapoolFile = pool.dp\n");
    write(model + "/pool.dp", c.datapool);
    if (c.scenario.empty()) std::remove((model + "/scenario.cfg").c_str());
    else write(model + "/scenario.cfg", c.scenario);
    expectOutcome(c.label, run({}, 10), 2, c.line);
  }
}

TEST_F(HostileRunTest, ADatapoolFileOutsideTheModelFolderIsNeverEchoed) {
  write(dir + "/secret.txt", "user hunter2-secret\n");
  write(model + "/model.cfg", "plugin relay\n");
  write(model + "/settings.cfg", "path datapoolFile = " + dir + "/secret.txt\n");
  const Outcome o = run({}, 10);
  expectOutcome("datapool file outside the model folder", o, 2,
                "secret.txt:1: not a datapool file line (not shown: the file lies outside the model folder)");
  EXPECT_EQ(o.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(o.out.find("hunter2"), std::string::npos);
}

// One policy for every model file: a link to a file outside the folder is
// read, but a refusal never shows what it holds; a link to nothing is a
// refusal, not an absent file; a byte-order mark is named.
TEST_F(HostileRunTest, EveryModelFileFollowsThePathPolicy) {
  write(dir + "/secret.txt", "user hunter2-secret\n");
  struct Case {
    const char* file;  // made a link to `target`
    const char* target;
    const char* line;
  } cases[] = {
      {"settings.cfg", "secret.txt", "settings.cfg:1: not a settings.cfg line (not shown: the file lies outside the model folder)"},
      {"scenario.cfg", "secret.txt", "scenario.cfg:1: not a scenario.cfg line (not shown: the file lies outside the model folder)"},
      {"model.cfg", "secret.txt", "model.cfg:1: not a model.cfg line (not shown: the file lies outside the model folder)"},
      {"scenario.cfg", "nowhere.cfg", "scenario.cfg: is a link to a file that does not exist"},
      {"settings.cfg", "nowhere.cfg", "settings.cfg: is a link to a file that does not exist"},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + model + "' && mkdir -p '" + model + "'").c_str());
    if (std::string(c.file) != "model.cfg") write(model + "/model.cfg", "plugin relay\n");
    ASSERT_EQ(symlink((dir + "/" + c.target).c_str(), (model + "/" + c.file).c_str()), 0) << c.file;
    const Outcome o = run({}, 10);
    expectOutcome(c.file, o, 2, c.line);
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << c.file;
  }
  std::system(("rm -rf '" + model + "' && mkdir -p '" + model + "'").c_str());
  write(model + "/model.cfg", "plugin relay\n");
  write(model + "/settings.cfg", "\xEF\xBB\xBFpath datapoolFile = pool.dp\n");
  expectOutcome("byte-order mark", run({}, 10), 2,
                "settings.cfg:1: starts with a byte-order mark (save it as UTF-8 without one)");
}

// Lists of any 32-bit length get a window and cost only its rows; a window
// covering more rows than the bound stays empty, and a writer that walks a
// huge cover row by row is ended by the watchdog like any call that hangs.
TEST_F(HostileRunTest, HugeListWindowsAreCutWithoutTheirMemory) {
  fromExample("rowfeed",
              "duration 300\n"
              "at 100 set 4 2147483647\nat 100 set 1 2147483645\nat 100 set 0 5\n"
              "at 200 set 4 -1\nat 200 set 1 -2147483648\nat 200 set 0 3\n");
  Outcome o = run({}, 30);
  expectOutcome("rowfeed windows near 2^31 and 2^32", o, 0, "");
  EXPECT_NE(o.out.find("t=100 commit: 3=length 2147483647 window 2147483645+5 {2147483645: \"line 2147483645\", "
                       "2147483646: \"line 2147483646\"}\n"),
            std::string::npos)
      << o.out.substr(0, 2000);
  EXPECT_NE(o.out.find("t=200 commit: 3=length 4294967295 window 2147483648+3 {2147483648: \"line -2147483648\", "
                       "2147483649: \"line -2147483647\", 2147483650: \"line -2147483646\"}\n"),
            std::string::npos)
      << o.out.substr(0, 2000);
  EXPECT_EQ(o.out.find("host: limit"), std::string::npos) << o.out.substr(0, 2000);
  fromExample("rowfeed", "duration 200\nat 100 set 4 100000\nat 100 set 0 100000\n");
  o = run({}, 30);
  expectOutcome("rowfeed window of 10^5 rows", o, 0, "");
  EXPECT_NE(o.out.find("host: limit: datapool: window of item 3 asks for 100000 rows, at most 4096"), std::string::npos);
  EXPECT_LT(o.out.size(), 64u * 1024);
  // 2^32 - 1 rows to walk: the plugin's own loop, which no host can shorten.
  fromExample("rowfeed", "duration 200\nat 100 set 4 -1\nat 100 set 0 -1\n");
  o = run({"--watchdog", "1"}, 60);
  expectOutcome("rowfeed walking 2^32 - 1 rows", o, 9, "plugin rowfeed, in main-task task, at t=100: no return after 1 s");
}

// A value as long as a scenario line may carry makes trace lines of a
// bounded length: the text cut with a note, a JSON line without its fields.
TEST_F(HostileRunTest, TraceLinesAreCutAtTheirBound) {
  std::string list;
  for (int i = 0; i < 30000; ++i) list += " -2147483648";
  fromExample("relay", "duration 200\nat 150 set 3" + list + "\n");
  for (const char* format : {"text", "json"}) {
    const Outcome o = run({"--format", format}, 30);
    expectOutcome(format, o, 0, "");
    std::istringstream lines(o.out);
    std::string line;
    int cut = 0;
    while (std::getline(lines, line)) {
      EXPECT_LE(line.size(), 2 * 64 * 1024 + 64) << format << ": " << line.substr(0, 80);
      if (line.find("more bytes cut)") == std::string::npos) continue;
      ++cut;
      if (std::string(format) == "json") {
        const nlohmann::json parsed = nlohmann::json::parse(line);
        // The commit's fields (its items and their values) are too large to keep.
        if (parsed["kind"] == "commit") {
          EXPECT_GT(parsed["fieldBytes"].get<std::size_t>(), 2u * 64 * 1024);
        }
      }
    }
    EXPECT_EQ(cut, 2) << format << ": the stimulus and its commit";
  }
}

TEST_F(HostileRunTest, ADamagedPngIsTracedAndLibpngStaysQuiet) {
  fromExample("showcase", "duration 1000\n");
  std::string png = readAll(model + "/badge.png");
  ASSERT_GT(png.size(), 40u);
  png.resize(png.size() / 2);  // cut inside the image data
  write(model + "/badge.png", png);
  const Outcome o = run({}, 30);
  expectOutcome("damaged PNG as ImageFile", o, 0, "");
  EXPECT_NE(o.out.find("14=image, unreadable"), std::string::npos) << o.out;
}

// A plugin that throws or crashes in each place the host calls it: one line
// naming the plugin, the phase and the virtual time; the trace so far kept.
TEST_F(HostileRunTest, PluginFailuresNameThePluginThePhaseAndTheTime) {
  struct Case {
    const char* mode;
    int exit;
    const char* line;
    const char* traceHas;
  } cases[] = {
      {"throw-in-factory", 5, "plugin misbehave, in factory, at t=0: exception: factory failed",
       "create runnable #1 (misbehave)"},
      {"throw-in-run", 5, "plugin misbehave, in run, at t=0: exception: run failed", "run runnable #1 (misbehave)"},
      {"throw-in-task", 5, "plugin misbehave, in main-task task, at t=10: exception: task failed",
       "run runnable #1 (misbehave)"},
      {"crash-in-run", 6, "plugin misbehave, in run, at t=0: crashed: segmentation fault",
       "run runnable #1 (misbehave)"},
      {"abort-in-task", 6, "plugin misbehave, in main-task task, at t=10: crashed: abort",
       "run runnable #1 (misbehave)"},
      {"throw-in-release", 5, "plugin misbehave, in release, at t=20: exception: destructor failed",
       "release runnable #1 (misbehave)"},
      // Two plugin threads breaking the main-task rule at once: reported,
      // not a race in the report itself.
      {"datapool-off-main", 4, "datapool: Datapool::getItem called on thread ", "release runnable #1 (misbehave)"},
      // The process ended under the run by the plugin, or by a signal no
      // failure handler sees: the supervising runner says so.
      {"exit-in-run", 8, "plugin misbehave, in run, at t=0: ended the process (exit code ",
       "run runnable #1 (misbehave)"},
      {"exit-in-task", 8, "plugin misbehave, in main-task task, at t=10: ended the process (exit code 3)",
       "run runnable #1 (misbehave)"},
      {"trap-in-run", 6, "plugin misbehave, in run, at t=0: crashed: trace trap (SIGTRAP)", "run runnable #1 (misbehave)"},
      {"usr1-in-task", 6, "plugin misbehave, in main-task task, at t=10: crashed: signal SIGUSR1",
       "run runnable #1 (misbehave)"},
      {"xcpu-in-run", 6, "plugin misbehave, in run, at t=0: crashed: CPU time limit (SIGXCPU)",
       "run runnable #1 (misbehave)"},
      // A signal that ends the process after the run ended (a plugin's
      // static destructor at exit): a crash all the same.
      {"trap-after-run", 6, "no plugin call (after the run): crashed: trace trap (SIGTRAP)", "\nend\n"},
      {"fpe-in-run", 6, "plugin misbehave, in run, at t=0: crashed: arithmetic fault", "run runnable #1 (misbehave)"},
      // A fault in a plugin's own thread, where no host call runs: named by
      // the code that faulted, or by the plugin's code further out when it
      // faulted in the C library.
      {"trap-in-thread", 6, "plugin misbehave, in a thread of its own: crashed: illegal instruction",
       "run runnable #1 (misbehave)"},
      {"segv-in-thread", 6, "plugin misbehave, in a thread of its own: crashed: segmentation fault",
       "run runnable #1 (misbehave)"},
      // A kit assertion: one line, not the core's and then the abort's.
      {"assert-in-run", 6,
       "plugin misbehave, in run, at t=0: assertion failed: this->data < this->arrayClass->data + "
       "this->arrayClass->count at vrx/container/Array.h:410",
       "run runnable #1 (misbehave)"},
      // A host block freed twice: one line, and no read of freed memory (the
      // address sanitizer build would report one).
      {"double-free", 6, "plugin misbehave, in run, at t=0: assertion failed: block from vrx_mem_malloc at host/core/src/VrxCore.cpp:",
       "run runnable #1 (misbehave)"},
      // Virtual time that stands still: the run stops, shuts down and says so.
      {"repost-at-zero", 9,
       "plugin misbehave, in main-task task, at t=10: more than 1000000 tasks at one virtual time", "stop runnable #1 (misbehave)"},
  };
  for (const Case& c : cases) {
    write(model + "/model.cfg", "plugin misbehave\n");
    write(model + "/settings.cfg", std::string("text misbehave = ") + c.mode + "\n");
    write(model + "/scenario.cfg", "duration 20\n");
    // The limit only ends a runner that never ends; the million tasks of
    // repost-at-zero take about 13 s of a core in the thread sanitizer's
    // build, many more on a busy machine.
    const Outcome o = run({}, 90, kFixtures);
    expectOutcome(c.mode, o, c.exit, c.line);
    EXPECT_NE(o.out.find(c.traceHas), std::string::npos) << c.mode << ": the trace lost its lines:\n" << o.out;
  }
}

// A stop signal to the runner (a terminal's interrupt or hang-up, a
// service manager's termination) stops the run it supervises, and says so,
// with the plugin call it stopped.
TEST_F(HostileRunTest, EveryStopSignalStopsTheSupervisedRun) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/settings.cfg", "text misbehave = spin-in-run\n");
  write(model + "/scenario.cfg", "duration 20\n");
  const struct {
    int signal;
    const char* line;
  } stops[] = {{SIGTERM, "vrx-runner: plugin misbehave, in run, at t=0: stopped: terminated (SIGTERM)\n"},
               {SIGHUP, "vrx-runner: plugin misbehave, in run, at t=0: stopped: hang-up (SIGHUP)\n"},
               {SIGINT, "vrx-runner: plugin misbehave, in run, at t=0: stopped: interrupted (SIGINT)\n"}};
  for (const auto& stop : stops) {
    int out = -1;
    const pid_t pid = vrx::test::startRunner({"--watchdog", "0", "--plugins", kFixtures, model}, &out, true);
    ASSERT_GT(pid, 0);
    // Once the spin began (its run line is out), stop the runner.
    std::string seen;
    char c;
    while (seen.find("run runnable #1 (misbehave)\n") == std::string::npos && read(out, &c, 1) == 1) seen += c;
    kill(pid, stop.signal);
    while (read(out, &c, 1) == 1) seen += c;
    close(out);
    EXPECT_EQ(vrx::test::waitForExit(pid, std::chrono::seconds(20)), 128 + stop.signal) << stop.line;
    EXPECT_NE(seen.find(stop.line), std::string::npos) << seen;
  }
}

// Under a crash's one line, the frames of its stack in plugin code, named by
// function and source line where the plugin has debug information.
TEST_F(HostileRunTest, ACrashNamesItsPluginFramesUnderItsLine) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/scenario.cfg", "duration 20\n");
  struct Case {
    const char* mode;
    const char* frame;  // in the first plugin frame
  } cases[] = {
      {"crash-in-run", "Misbehave::run()"},
      {"abort-in-task", "Misbehave::onTask"},  // inlined into the task adapter
      {"trap-in-thread", "Misbehave::run()::{lambda()#1}"},
      {"segv-in-thread", "Misbehave::run()::{lambda()#2}"},
      {"fpe-in-run", "Misbehave::run()"},
  };
  for (const Case& c : cases) {
    write(model + "/settings.cfg", std::string("text misbehave = ") + c.mode + "\n");
    const Outcome o = run({}, 20, kFixtures);
    EXPECT_EQ(o.exit, 6) << c.mode;
    const std::size_t at = o.err.find("\n  at plugin misbehave: ");
    ASSERT_NE(at, std::string::npos) << c.mode << ":\n" << o.err;
    const std::string frame = o.err.substr(at + 1, o.err.find('\n', at + 1) - at - 1);
    // With libdw (opened only for the report) the function and line;
    // without it the file and offset.
#ifdef VRX_WITH_LIBDW
    EXPECT_TRUE(frame.find(c.frame) != std::string::npos && frame.find("(Misbehave.cpp:") != std::string::npos)
        << c.mode << ": " << frame;
#else
    EXPECT_NE(frame.find("libmisbehave.so+0x"), std::string::npos) << c.mode << ": " << frame;
#endif
  }
}

// A recursion's frames are one line and a count; a report keeps at most 16
// lines under the crash's, the last saying how many more frames there were.
TEST_F(HostileRunTest, ACrashReportFoldsARecursionAndKeepsSixteenFrameLines) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/scenario.cfg", "duration 20\n");
  auto frameLines = [](const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    std::getline(in, line);  // the crash's own
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  };
  write(model + "/settings.cfg", "text misbehave = recurse-in-run\n");
  Outcome o = run({}, 60, kFixtures);
  expectOutcome("recurse-in-run", o, 6, "plugin misbehave, in run, at t=0: crashed: segmentation fault");
  std::vector<std::string> lines = frameLines(o.err);
  EXPECT_LE(lines.size(), 16u) << o.err;
  // 4,001 calls returning to one place: one line, 4,000 more.
  const auto fold = std::find(lines.begin(), lines.end(), "  ... the same frame 4,000 times more");
  ASSERT_NE(fold, lines.end()) << o.err;
  ASSERT_NE(fold, lines.begin());
  EXPECT_NE((fold - 1)->find("recurse(int)"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Misbehave::run()"), std::string::npos) << "the frames outside the recursion:\n" << o.err;

  // Two functions calling each other 40 times: nothing to fold, some 80
  // frames cut to 16 lines, the last one counting what was left out.
  write(model + "/settings.cfg", "text misbehave = alternate-in-run\n");
  o = run({}, 60, kFixtures);
  expectOutcome("alternate-in-run", o, 6, "plugin misbehave, in run, at t=0: crashed: segmentation fault");
  lines = frameLines(o.err);
  ASSERT_EQ(lines.size(), 16u) << o.err;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(lines[i].find("ping(int)") != std::string::npos || lines[i].find("pong(int)") != std::string::npos)
        << lines[i];
  unsigned long more = 0;
  char tail[32] = {};
  ASSERT_EQ(std::sscanf(lines.back().c_str(), "  ... %lu more %31s", &more, tail), 2) << lines.back();
  EXPECT_STREQ(tail, "frames");
  EXPECT_GE(more, 82u - 15u) << "every plugin frame is shown or counted";
}

// A plugin call that never returns: the watchdog ends the run after its
// wall-clock budget, naming the call; the trace so far is kept.
TEST_F(HostileRunTest, AWatchdogEndsAPluginCallThatNeverReturns) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/settings.cfg", "text misbehave = spin-in-run\n");
  write(model + "/scenario.cfg", "duration 20\n");
  const Outcome o = run({"--watchdog", "1"}, 60, kFixtures);
  expectOutcome("spin in run", o, 9, "plugin misbehave, in run, at t=0: no return after 1 s");
  EXPECT_NE(o.out.find("t=0 run runnable #1 (misbehave)\n"), std::string::npos) << o.out;
  EXPECT_GE(o.seconds, 1.0);
}

// What the run's process writes to stderr reaches the terminal escaped; when
// it ends without its own last line, its last words go into the runner's.
TEST_F(HostileRunTest, TheRunsStderrIsEscapedAndItsLastWordsFoldIntoTheOneLine) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/settings.cfg", "text misbehave = complain-and-exit\n");
  write(model + "/scenario.cfg", "duration 20\n");
  const Outcome o = run({}, 20, kFixtures);
  EXPECT_EQ(o.exit, 8);
  EXPECT_EQ(o.err,
            "first\\x1B]0;title\\x07\n"
            "vrx-runner: plugin misbehave, in run, at t=0: ended the process (exit code 127): last words\n");
}

// --frames: an unchanged image is not encoded again (its file gets another
// name), every file decodes to its image, and a second run into the same
// folder never writes through the names the first one linked.
TEST_F(HostileRunTest, FramesOfAnUnchangedImageShareOneFileAndARunAfterItRewritesThemAll) {
  const std::string frames = dir + "/frames";
  fromExample("showcase", "duration 3000\n");  // six ticks
  Outcome o = run({"--frames", frames}, 60);
  expectOutcome("six ticks", o, 0, "");
  auto pixels = [](const std::string& path) {
    vrx::host::RgbImage image;
    std::string error;
    EXPECT_TRUE(vrx::host::readPng(path, &image, &error)) << error;
    return image.rgb;
  };
  const std::string first = frames + "/item14-00001.png";
  const std::vector<std::uint8_t> badge = pixels(first);
  ASSERT_FALSE(badge.empty());
  struct stat st;
  for (int f = 2; f <= 6; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/item14-%05d.png", f);
    ASSERT_EQ(stat((frames + name).c_str(), &st), 0) << name;
    EXPECT_GE(st.st_nlink, 2u) << name;  // one file, several names
    EXPECT_EQ(pixels(frames + name), badge) << name;
  }
  // Another picture as the file image, into the same folder.
  vrx::host::RgbImage other;
  other.width = 5;
  other.height = 4;
  other.rgb.assign(60, 33);
  std::string error;
  ASSERT_TRUE(vrx::host::writePng(model + "/badge.png", other, &error)) << error;
  o = run({"--frames", frames}, 60);
  expectOutcome("six ticks again", o, 0, "");
  for (int f = 1; f <= 6; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/item14-%05d.png", f);
    EXPECT_EQ(pixels(frames + name), other.rgb) << name;
  }
}

// --frames on the showcase's animation, which comes round every 80 frames
// and mirrors at 40: every file decodes to the frame the plugin published
// (rendered and converted again here), and equal frames are one file.
TEST_F(HostileRunTest, FramesOfALoopingAnimationAreThePublishedPixelsOneFileAPicture) {
  const std::string frames = dir + "/frames";
  fromExample("showcase", "duration 50000\n");  // 100 ticks
  const Outcome o = run({"--frames", frames}, 120);
  expectOutcome("100 ticks", o, 0, "");
  showcase::PaletteImageProvider palette;
  std::map<ino_t, std::vector<std::uint8_t>> files;  // each file once, by its pixels
  for (std::uint32_t f = 1; f <= 100; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/item15-%05u.png", f);
    vrx::host::RgbImage image;
    std::string error;
    ASSERT_TRUE(vrx::host::readPng(frames + name, &image, &error)) << error;
    const std::vector<double> samples = vrx::test::referenceFrame(f);  // the first tick shows frame 1
    std::vector<std::uint8_t> want = vrx::test::referenceConversion(samples.data(), samples.size(), palette.m_palette);
    for (std::size_t p = 0; p < want.size(); p += 3) std::swap(want[p], want[p + 2]);  // stored blue first
    ASSERT_EQ(image.rgb, want) << name;
    struct stat st;
    ASSERT_EQ(stat((frames + name).c_str(), &st), 0) << name;
    auto known = files.emplace(st.st_ino, image.rgb);
    EXPECT_EQ(known.first->second, image.rgb) << name << " is a second name of a file with other pixels";
  }
  // The 41 pictures of phases 0 to 40 (frame 80 is phase 0), one file each.
  EXPECT_EQ(files.size(), 41u);
}

// A run that crashes: every frame its model showed before the crash is
// written, and decodes to its picture.
TEST_F(HostileRunTest, FramesShownBeforeACrashAreWritten) {
  const std::string frames = dir + "/frames";
  fromExample("showcase", "duration 10000\n");
  write(model + "/model.cfg", "plugin showcase\nplugin misbehave\n");
  write(model + "/settings.cfg",
        "path datapoolFile = datapool.dp\npath ImageFile = badge.png\ntext misbehave = crash-at-3000\n");
  const Outcome o = run({"--plugins", kFixtures, "--frames", frames}, 60);
  expectOutcome("a crash at t=3000", o, 6, "plugin misbehave, in main-task task, at t=3000: crashed: segmentation fault");
  showcase::PaletteImageProvider palette;
  for (std::uint32_t f = 1; f <= 5; ++f) {  // the ticks at t=500 to 2500
    char name[32];
    std::snprintf(name, sizeof name, "/item15-%05u.png", f);
    vrx::host::RgbImage image;
    std::string error;
    ASSERT_TRUE(vrx::host::readPng(frames + name, &image, &error)) << error;
    const std::vector<double> samples = vrx::test::referenceFrame(f);
    std::vector<std::uint8_t> want = vrx::test::referenceConversion(samples.data(), samples.size(), palette.m_palette);
    for (std::size_t p = 0; p < want.size(); p += 3) std::swap(want[p], want[p + 2]);
    EXPECT_EQ(image.rgb, want) << name;
  }
  struct stat st;
  EXPECT_NE(stat((frames + "/item15-00007.png").c_str(), &st), 0) << "a frame after the crash";
}

// A frame that cannot be written ends the frames and fails the run with its
// file's line, supervised or in process; the trace is whole.
TEST_F(HostileRunTest, AFrameThatCannotBeWrittenFailsTheRun) {
  fromExample("showcase", "duration 3000\n");
  for (const bool inProcess : {false, true}) {
    const std::string frames = dir + (inProcess ? "/frames-in-process" : "/frames");
    ASSERT_EQ(mkdir(frames.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((frames + "/item15-00003.png").c_str(), 0755), 0);  // a folder where a file must go
    std::vector<std::string> args{"--frames", frames};
    if (inProcess) args.push_back("--in-process");
    const Outcome o = run(args, 60);
    expectOutcome(inProcess ? "in process" : "supervised", o, 4, frames + "/item15-00003.png: cannot be created");
    EXPECT_NE(o.out.find("\nend\n"), std::string::npos) << o.out;
    struct stat st;
    EXPECT_EQ(stat((frames + "/item15-00002.png").c_str(), &st), 0);
    EXPECT_NE(stat((frames + "/item15-00004.png").c_str(), &st), 0) << "a frame after the failure";
  }
}

// A long run's trace stops at its budget, with the line that says where.
TEST_F(HostileRunTest, ATraceStopsAtItsBudget) {
  std::string scenario = "duration 100000\n";
  for (int t = 1; t <= 60000; ++t) scenario += "at " + std::to_string(t) + " set 0 " + std::to_string(t) + "\n";
  fromExample("relay", scenario);
  const Outcome o = run({"--max-trace", "1"}, 60);
  expectOutcome("60,000 sets", o, 4, "the trace reached its budget of 1 MiB at t=");
  EXPECT_LT(o.out.size(), 2u << 20);
  EXPECT_NE(o.out.find("\nend\n"), std::string::npos);  // shut down as any run does
}

// The host's own work before and between plugin calls (here a scenario of
// 60,000 lines read and applied) is no plugin's: a watchdog far shorter
// than that work does not end the run.
TEST_F(HostileRunTest, TheHostsOwnWorkIsNotAPluginsHang) {
  std::string scenario = "duration 60001\n";
  for (int t = 1; t <= 60000; ++t) scenario += "at " + std::to_string(t) + " set 0 " + std::to_string(t % 7) + "\n";
  fromExample("relay", scenario);
  const Outcome o = run({"--watchdog", "0.01", "-o", dir + "/trace"}, 120);
  EXPECT_EQ(o.err.find("stood still"), std::string::npos) << o.err;
  // The run got to its end. (What a process does after its run, its exit
  // and a sanitizer's checks, keeps its own budget, which 10 ms may not be
  // on a busy machine.)
  std::ifstream trace(dir + "/trace");
  const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nend\n"), std::string::npos) << o.err;
}

// A plugin that takes memory without end: the run ends at the limit, which
// is on resident memory (a mapping reserved and never touched costs
// nothing), 1,024 MiB unless --memory-limit says otherwise.
TEST_F(HostileRunTest, ARunOverItsMemoryLimitEnds) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/scenario.cfg", "duration 20\n");
  struct Case {
    const char* mode;
    std::vector<std::string> options;
    int exit;
    const char* err;
    long maxPeakMiB;  // looked at every 50 ms: the child gets little past the limit
  } cases[] = {
      {"allocate-forever", {"--memory-limit", "100"}, 4,
       "vrx-runner: plugin misbehave, in run, at t=0: over the memory limit of 100 MiB (--memory-limit)\n", 400},
      {"reserve-untouched", {"--memory-limit", "100"}, 0, "", 400},  // 8 GiB of address space
      // A gigabyte takes a while: no watchdog to end the allocating call first.
      {"allocate-forever", {"--watchdog", "0"}, 4,
       "vrx-runner: plugin misbehave, in run, at t=0: over the memory limit of 1024 MiB (--memory-limit)\n", 1400},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.mode) + " " + c.options.front() + " " + c.options.back();
    write(model + "/settings.cfg", std::string("text misbehave = ") + c.mode + "\n");
    const Outcome o = run(c.options, 120, kFixtures);
    EXPECT_FALSE(o.timedOut) << label;
    EXPECT_EQ(o.exit, c.exit) << label << ": " << o.err;
    EXPECT_EQ(o.err, c.err) << label;
    EXPECT_NE(o.out.find("t=0 run runnable #1 (misbehave)\n"), std::string::npos) << label << ": " << o.out;
    EXPECT_LT(o.peakKb, c.maxPeakMiB * 1024) << label;
  }
}

// A datapool file and a scenario each just under their 4 MB bound, all
// long lists: read, they take a few times their size, not twenty.
TEST_F(HostileRunTest, ModelFilesAtTheirBoundTakeAFewTimesTheirSize) {
  std::string zeros;
  for (int i = 0; i < 65536; ++i) zeros += " 0";
  std::string pool = "0 int 7\n1 int 0\n2 intlist\n3 intlist 1 2 3\n", scenario = "duration 1000\n";
  for (int id = 10; pool.size() + zeros.size() + 32 < 4000000; ++id) pool += std::to_string(id) + " intlist" + zeros + "\n";
  while (scenario.size() + zeros.size() + 32 < 4000000) scenario += "at 100 set 3" + zeros + "\n";
  fromExample("relay", scenario);
  write(model + "/datapool.dp", pool);
  const Outcome o = run({"--watchdog", "0"}, 120);  // the sanitizer builds take their time over it
  expectOutcome("two files of long lists", o, 0, "");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(o.peakKb, 96 * 1024) << "8 MB of files";  // the sanitizers' own memory would count too
#endif
}

// Datapool files of 4 MB of lists, short and long, texts and integers: read,
// checked and loaded, each takes a few times its size, as integer items do.
TEST_F(HostileRunTest, DatapoolFilesOfListsTakeAFewTimesTheirSize) {
  std::string longTexts, longIntegers;
  for (int i = 0; i < 65536; ++i) longTexts += " \"ab\"";
  for (int i = 0; i < 65536; ++i) longIntegers += " 12";
  const struct Case {
    const char* label;
    std::string value;  // after "<id>"
  } cases[] = {
      {"int items", " int 7"},
      {"empty text lists", " textlist"},
      {"text lists of two", " textlist \"ab\" \"cd\""},
      {"long text lists", " textlist" + longTexts},
      {"integer lists of two", " intlist 1 2"},
      {"long integer lists", " intlist" + longIntegers},
  };
#ifdef VRX_SANITIZED
  const std::size_t bytes = 500000;  // the memory is not judged there, and a start-up pass is slow
#else
  const std::size_t bytes = 4000000;
#endif
  for (const Case& c : cases) {
    std::string pool = "0 int 7\n1 int 0\n2 intlist\n3 intlist 1 2 3\n";
    for (int id = 10; pool.size() + c.value.size() + 16 < bytes; ++id) pool += std::to_string(id) + c.value + "\n";
    fromExample("relay", "duration 100\n");
    write(model + "/datapool.dp", pool);
    const Outcome o = run({"--watchdog", "0"}, 120);
    expectOutcome(c.label, o, 0, "");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(o.peakKb, 32 * 1024) << c.label << ": 4 MB of datapool file";
#endif
  }
}

// A wild pointer in a plugin's catalog faults in the host's code: the
// report names the plugin whose memory it was. (The sanitizer builds report
// the fault themselves, first.)
TEST_F(HostileRunTest, AWildCatalogNameIsReportedAsThePluginsFault) {
#ifdef VRX_SANITIZED
  GTEST_SKIP() << "the sanitizer's own SEGV report comes first";
#endif
  write(model + "/model.cfg", "plugin wildcatalog\n");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    const Outcome o = run(extra, 20, kFixtures);
    expectOutcome(extra.empty() ? "run" : "--check", o, 6,
                  "plugin wildcatalog, in reading its version text and catalog, at t=0: crashed: segmentation fault");
  }
}

// A catalog beyond its bound is refused, for a run and for --check alike.
TEST_F(HostileRunTest, APluginWithTooManyCatalogEntriesIsRefused) {
  write(model + "/model.cfg", "plugin manyentries\n");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    const Outcome o = run(extra, 20, kFixtures);
    expectOutcome(extra.empty() ? "run" : "--check", o, 3, "plugin 'manyentries': 5000 catalog entries, at most 4096");
    EXPECT_LT(o.out.size(), 4096u) << "the entries were listed";
  }
}

TEST_F(HostileRunTest, AStaticConstructorThatThrowsIsReportedAsLoading) {
  write(model + "/model.cfg", "plugin throwonload\n");
  const Outcome o = run({}, 20, kFixtures);
  expectOutcome("static constructor throws", o, 5,
                "plugin libthrowonload.so, in loading (static constructors), at t=0: exception: static constructor failed");
  EXPECT_NE(o.out.find("model model"), std::string::npos) << o.out;
}

// Two runnables from two plugins: created and run in catalog order, stopped
// and released in the reverse order.
TEST_F(HostileRunTest, RunnablesStopInTheReverseOrderOfCreation) {
  write(model + "/model.cfg", "plugin thermo\nplugin relay\n");
  write(model + "/settings.cfg", "path datapoolFile = pool.dp\n");
  write(model + "/pool.dp", "0 int 1\n1 int 0\n2 intlist 1\n3 intlist\n");
  write(model + "/scenario.cfg", "duration 10\n");
  const Outcome o = run({}, 20);
  expectOutcome("two runnables", o, 0, "");
  const std::vector<std::string> order = {"create runnable #1 (thermo)", "create runnable #2 (relay)",
                                          "run runnable #1 (thermo)",    "run runnable #2 (relay)",
                                          "stop runnable #2 (relay)",    "stop runnable #1 (thermo)",
                                          "release runnable #2 (relay)", "release runnable #1 (thermo)"};
  std::size_t at = 0;
  for (const std::string& line : order) {
    const std::size_t found = o.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "'" << line << "' missing or out of order:\n" << o.out;
    at = found;
  }
}

// A plugin thread logging while the main task traces: every line whole.
TEST_F(HostileRunTest, LinesLoggedOnAPluginThreadNeverMixWithTheMainTasks) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/settings.cfg", "text misbehave = log-from-thread\n");
  write(model + "/scenario.cfg", "duration 20\n");
  const Outcome o = run({}, 60, kFixtures);
  expectOutcome("log from a plugin thread", o, 0, "");
  std::istringstream lines(o.out);
  std::string line;
  int fromThread = 0, fromMain = 0;
  while (std::getline(lines, line)) {
    const bool timed = line.compare(0, 2, "t=") == 0 && line.find(' ') != std::string::npos &&
                       line.find_first_not_of("0123456789", 2) == line.find(' ');
    EXPECT_TRUE(timed || line == "model model" || line == "end" || line.rfind("host blocks left: ", 0) == 0) << line;
    EXPECT_EQ(line.find("t=", 2), std::string::npos) << line;
    fromThread += line.find("log[2] \"from a plugin thread: ") != std::string::npos;
    fromMain += line.find(" commit: nothing") != std::string::npos;
  }
  EXPECT_EQ(fromThread, 2000);
  EXPECT_EQ(fromMain, 2000);
}

// A thread a plugin never joins, logging through the shutdown and after:
// every run ends the same way, with its trace whole, one line and code 4,
// however the thread's timing falls.
TEST_F(HostileRunTest, APluginThreadLeftRunningEndsEveryRunTheSameWay) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/settings.cfg", "text misbehave = log-detached\n");
  write(model + "/scenario.cfg", "duration 20\n");
  for (int i = 0; i < 10; ++i) {
    const Outcome o = run({}, 60, kFixtures);
    expectOutcome("a detached logging thread", o, 4,
                  "1 thread that a plugin started still runs at the end of the run (never joined): the plugins "
                  "stay loaded");
    EXPECT_NE(o.out.find("\nt=20 release runnable #1 (misbehave)\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - 4), "end\n") << "run " << i;
  }
}

// A trace that cannot be written is a failed run, not a success.
TEST_F(HostileRunTest, ATraceThatCannotBeWrittenFailsTheRun) {
  std::system(("cp -r '" + kExamples + "/relay/.' '" + model + "/'").c_str());
  Outcome o = run({"-o", "/dev/full"}, 20);
  expectOutcome("trace to a full device", o, 4, "the trace could not be written: No space left on device");
  o = runRunner({"--plugins", kPlugins, model}, dir, 20, {}, /*closedFd=*/1);
  expectOutcome("stdout closed", o, 4, "the trace could not be written");
}

// A reader that goes away after the first line (`| head -1`): the trace
// cannot be written, which ends the run as the host's own failure, whatever
// plugin call was writing when it happened. The trace is longer than a pipe
// holds, so the runner is still writing when the reader closes.
TEST_F(HostileRunTest, ATraceWhoseReaderWentAwayIsTheHostsFailure) {
  fromExample("showcase", "duration 1000000\n");
  for (const char* format : {"text", "json"}) {
    int out = -1;
    const std::string errFile = dir + "/runner.err";
    const pid_t pid =
        vrx::test::startRunner({"--plugins", kPlugins, "--format", format, model}, &out, false, errFile);
    ASSERT_GT(pid, 0);
    std::string first;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') first += c;
    close(out);
    Outcome o;
    o.exit = vrx::test::waitForExit(pid, std::chrono::seconds(60));
    o.err = readAll(errFile);
    EXPECT_NE(first.find("model"), std::string::npos) << format << ": " << first;
    expectOutcome(format, o, 4, "vrx-runner: the trace could not be written: Broken pipe");
    EXPECT_EQ(o.err.find("plugin"), std::string::npos) << format << ": a plugin was blamed:\n" << o.err;
  }
}

// A pipe whose reader went away before the runner wrote anything: the very
// first line fails, before the run has a clock, and the run still ends
// there, never reaching the plugin's crash at t=3000.
TEST_F(HostileRunTest, ATraceWithNoReaderFromTheStartEndsBeforeThePluginRuns) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/settings.cfg", "text misbehave = crash-at-3000\n");
  write(model + "/scenario.cfg", "duration 5000\n");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const std::string errFile = dir + "/runner.err";
  std::vector<std::string> args{vrx::test::kRunner, "--plugins", kFixtures, model};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, ends[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&files, ends[1]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  close(ends[1]);
  Outcome o;
  o.exit = vrx::test::waitForExit(pid, std::chrono::seconds(60));
  o.err = readAll(errFile);
  expectOutcome("no reader from the start", o, 4, "vrx-runner: the trace could not be written: Broken pipe");
}

// A standard descriptor closed when the runner starts never becomes a file
// the runner opens: the -o file holds the trace and nothing else, and what
// a plugin prints to the closed descriptor goes nowhere. (What it prints to
// stdout goes to stderr, as its errors do.)
TEST_F(HostileRunTest, AClosedStandardDescriptorNeverTakesTheTrace) {
  write(model + "/model.cfg", "plugin misbehave\n");
  write(model + "/settings.cfg", "text misbehave = print-in-run\n");
  write(model + "/scenario.cfg", "duration 20\n");
  const Outcome open = run({"-o", dir + "/open.trace"}, 20, kFixtures);
  ASSERT_EQ(open.exit, 0) << open.err;
  ASSERT_EQ(open.out, "");
  ASSERT_EQ(open.err, "misbehave: a line of its own on stdout\nmisbehave: a line of its own on stderr\n");
  const std::string expected = readAll(dir + "/open.trace");
  ASSERT_NE(expected.find("\nend\n"), std::string::npos) << expected;
  for (int fd : {0, 1, 2}) {
    const std::string trace = dir + "/closed-" + std::to_string(fd) + ".trace";
    const Outcome o = runRunner({"--plugins", kFixtures, "-o", trace, model}, dir, 20, {}, fd);
    EXPECT_EQ(o.exit, 0) << "fd " << fd << " closed: " << o.err;
    EXPECT_EQ(readAll(trace), expected) << "fd " << fd << " closed";
    EXPECT_EQ(o.out, "") << "fd " << fd << " closed";
    EXPECT_EQ(o.err, fd == 2 ? "" : open.err) << "fd " << fd << " closed";
  }
}

// A folder name that is not UTF-8 still gives a JSON trace: every line an
// object, the name's bytes replaced, the run as without JSON.
TEST_F(HostileRunTest, AJsonTraceOfAFolderNamedInInvalidUtf8IsWritten) {
  const std::string odd = dir + "/model-\xff\xfe";
  std::system(("cp -r '" + kExamples + "/relay' '" + odd + "'").c_str());
  const Outcome o = runRunner({"--plugins", kPlugins, "--format", "json", odd}, dir, 20);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::istringstream lines(o.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_GT(count, 30);
  EXPECT_NE(o.out.find("\"kind\":\"blocks-left\""), std::string::npos) << o.out.substr(0, 400);
}

}  // namespace
