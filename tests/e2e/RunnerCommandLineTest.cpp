// vrx-runner's command line, its JSON output and its failure reports, run as
// a separate process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunnerProcess.h"

namespace {

using vrx::test::kExamples;
using vrx::test::kFixtures;
using vrx::test::kPlugins;
using vrx::test::Outcome;
using vrx::test::readAll;
using vrx::test::runRunner;

class RunnerCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "runner-cli-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    return runRunner(args, dir, 60, environment);
  }
  // A model folder of the misbehaving fixture plugin in the given mode.
  std::string misbehaving(const std::string& mode) {
    const std::string model = dir + "/" + mode;
    std::system(("mkdir -p '" + model + "'").c_str());
    std::ofstream(model + "/model.cfg") << "plugin misbehave\n";
    std::ofstream(model + "/settings.cfg") << "text misbehave = " << mode << "\n";
    std::ofstream(model + "/scenario.cfg") << "duration 20\n";
    return model;
  }
  std::string dir;
};

TEST_F(RunnerCommandLineTest, HelpVersionAndRefusedCommandLines) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.exit, 0);
  for (const char* option : {"--check", "--plugins", "--frames", "--trace", "--format", "--allow-missing", "--stats",
                             "--serve", "--speed", "--paused", "--max-clients", "--allow-remote", "--version", "model"})
    EXPECT_NE(help.out.find(option), std::string::npos) << "help lacks " << option << ":\n" << help.out;
  EXPECT_NE(help.out.find("MiB of resident memory (exit 4; default 1024)"), std::string::npos) << help.out;
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out, "vrx-runner 6.5.0, plugin ABI \"ORVANE VRX 6.5.0.134162\"\n");

  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--frmaes", "x", kExamples + "/relay"}, "unknown option '--frmaes'"},
      {{}, "model is required"},
      {{"--format", "xml", kExamples + "/relay"}, "--format: xml not in {text,json}"},
      {{"--frames"}, "--frames: 1 required TEXT missing"},
      {{kExamples + "/relay", "extra"}, "unexpected argument 'extra'"},
      {{"--plugin-file", "relay", kExamples + "/relay"}, "--plugin-file relay: expected NAME=FILE"},
      {{"--plugin-file", "=x.so", kExamples + "/relay"}, "--plugin-file =x.so: expected NAME=FILE"},
      {{"--plugin-file", "relay=", kExamples + "/relay"}, "--plugin-file relay=: expected NAME=FILE"},
#ifdef VRX_WITH_VIEWER
      {{"--serve", "0", "--reload", "sometimes", kExamples + "/relay"}, "--reload: sometimes not in {auto,manual}"},
      {{"--serve", "99999", kExamples + "/relay"}, "--serve 99999: expected [ADDR:]PORT"},
      {{"--serve", "localhost:", kExamples + "/relay"}, "expected [ADDR:]PORT"},
      {{"--serve", "8o80", kExamples + "/relay"}, "expected [ADDR:]PORT"},
      // Other machines' addresses only when asked for (the bind then fails:
      // the address is not this machine's, so nothing is served beyond it).
      {{"--serve", "203.0.113.7:0", kExamples + "/relay"}, "--serve: 203.0.113.7:0 is not a loopback address"},
      {{"--serve", "0.0.0.0:0", kExamples + "/relay"}, "--serve: 0.0.0.0:0 is not a loopback address"},
      {{"--serve", "[::]:0", kExamples + "/relay"}, "--serve: :::0 is not a loopback address"},
      {{"--serve", "203.0.113.7:0", "--allow-remote", kExamples + "/relay"}, "--serve: cannot listen on 203.0.113.7:0"},
      {{"--serve", "0", "--check", kExamples + "/relay"}, "excludes"},
      {{"--serve", "0", "--speed", "200", kExamples + "/relay"}, "not in range"},
#endif
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(o.exit, 1) << joined << "\n" << o.err;
    EXPECT_NE(o.err.find(c.line), std::string::npos) << joined << ": stderr lacks \"" << c.line << "\":\n" << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.out, "") << joined;
  }
}

TEST_F(RunnerCommandLineTest, TraceFileFramesAndBothOptionSpellings) {
  const std::string expected = readAll(kExamples + "/showcase/expected.trace");
  const Outcome o = run({"--trace=" + dir + "/t.trace", "--frames", dir + "/new/frames", kExamples + "/showcase"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readAll(dir + "/t.trace"), expected);
  // Every image item a commit changed, named after the item and its frame.
  for (const char* frame : {"item15-00001.png", "item15-00006.png", "item14-00001.png", "item14-00006.png"})
    EXPECT_NE(readAll(dir + "/new/frames/" + frame).substr(1, 3), "") << frame;
  EXPECT_EQ(readAll(dir + "/new/frames/item15-00007.png"), "");

  const Outcome same = run({"-o", dir + "/u.trace", kExamples + "/showcase"});
  ASSERT_EQ(same.exit, 0) << same.err;
  EXPECT_EQ(readAll(dir + "/u.trace"), expected);

  // A frames folder that cannot be made fails before anything runs.
  const Outcome refused = run({"--frames", "/proc/no/such/folder", kExamples + "/showcase"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("--frames /proc/no/such/folder: cannot create"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "model showcase\n");
}

// Output that did not reach its file or pipe fails the run or the check
// with its line, never exit 0 with the output gone.
TEST_F(RunnerCommandLineTest, OutputThatCannotBeWrittenFailsWithItsLine) {
  std::ofstream(dir + "/file") << "a file, not a folder\n";
  const std::string relay = kExamples + "/relay", showcase = kExamples + "/showcase";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int closedFd;
    int exit;
    std::string line;
  } cases[] = {
      {"trace to a full disk", {"-o", "/dev/full", relay}, -1, 4,
       "the trace could not be written: No space left on device"},
      {"--check listing to a full disk", {"--check", "-o", "/dev/full", relay}, -1, 4,
       "the --check listing could not be written: No space left on device"},
      {"--check JSON listing to a full disk", {"--check", "--format", "json", "-o", "/dev/full", relay}, -1, 4,
       "the --check listing could not be written: No space left on device"},
      {"--check listing to a closed stdout", {"--check", relay}, 1, 4,
       "the --check listing could not be written: Bad file descriptor"},
      {"--listeners under a file", {"--listeners", dir + "/file/listeners", showcase}, -1, 1,
       "--listeners " + dir + "/file/listeners: cannot be written (Not a directory)"},
      {"--listeners to a full disk", {"--listeners", "/dev/full", showcase}, -1, 4,
       "--listeners /dev/full: could not be written: No space left on device"},
  };
  for (const Case& c : cases) {
    const Outcome o = runRunner(c.args, dir, 60, {}, c.closedFd);
    EXPECT_EQ(o.exit, c.exit) << c.label << "\n" << o.err;
    EXPECT_EQ(o.err, "vrx-runner: " + c.line + "\n") << c.label;
  }
  // The listeners file, once it can be written, holds what the run listened to.
  const Outcome written = run({"--listeners", dir + "/listeners", showcase});
  EXPECT_EQ(written.exit, 0) << written.err;
  EXPECT_EQ(readAll(dir + "/listeners"),
            "d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719 3fb0949e-e8bb-4761-9442-498412daa5c9\n");
}

TEST_F(RunnerCommandLineTest, PluginSearchPathFromOptionsAndEnvironment) {
  const std::string model = dir + "/m";
  std::system(("mkdir -p '" + model + "'").c_str());
  std::ofstream(model + "/model.cfg") << "plugin leaky\n";
  // Not in the first folder, found in the second.
  Outcome o = run({"--plugins", kPlugins, "--plugins", kFixtures, "--allow-missing", model});
  EXPECT_EQ(o.exit, 4) << o.err;  // leaky leaks on purpose: it was found and run
  EXPECT_NE(o.out.find("load plugin leaky: libleaky.so"), std::string::npos) << o.out;
  o = run({model}, {"VRX_PLUGIN_PATH=/nowhere:" + kFixtures});
  EXPECT_NE(o.out.find("load plugin leaky: libleaky.so"), std::string::npos) << o.err;
  // Nowhere: the line says where it looked, in order.
  std::ofstream(model + "/model.cfg") << "plugin absent\n";
  o = run({"--plugins", "/first", model}, {"VRX_PLUGIN_PATH=/second"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_NE(o.err.find("plugin 'absent' not found: no libabsent.so in /first, /second, "), std::string::npos)
      << o.err;
  // A file given for the name is taken before any search, for the name alone.
  o = run({"--plugin-file", "absent=" + kFixtures + "/libleaky.so", "--allow-missing", model});
  EXPECT_EQ(o.exit, 4) << o.err;
  EXPECT_NE(o.out.find("load plugin absent: libleaky.so"), std::string::npos) << o.out;
  o = run({"--plugin-file", "other=" + kFixtures + "/libleaky.so", "--plugins", "/first", model});
  EXPECT_EQ(o.exit, 3);
  EXPECT_NE(o.err.find("plugin 'absent' not found"), std::string::npos) << o.err;
}

TEST_F(RunnerCommandLineTest, JsonLinesCarryTheSameEventsAsTheText) {
  const Outcome text = run({kExamples + "/relay"});
  const Outcome json = run({"--format", "json", kExamples + "/relay"});
  ASSERT_EQ(json.exit, 0) << json.err;
  std::istringstream lines(json.out), textLines(text.out);
  std::string line, textLine;
  std::vector<std::string> kinds;
  nlohmann::json firstCommit;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::getline(textLines, textLine));
    const nlohmann::json event = nlohmann::json::parse(line);  // throws, failing the test, on a bad line
    kinds.push_back(event.at("kind"));
    // The text of each object is the text line, without its time.
    const std::string timed = event.contains("t") ? "t=" + std::to_string(event["t"].get<long>()) + " " : "";
    EXPECT_EQ(timed + event.at("text").get<std::string>(), textLine);
    if (event["kind"] == "commit" && firstCommit.is_null()) firstCommit = event;
  }
  EXPECT_FALSE(std::getline(textLines, textLine));
  EXPECT_EQ(kinds.front(), "model");
  EXPECT_EQ(kinds.back(), "blocks-left");
  EXPECT_EQ(firstCommit["items"]["1"], "7");
  EXPECT_EQ(firstCommit["items"]["2"], "[2, 4, 6]");
  EXPECT_EQ(firstCommit["t"], 0);

  const Outcome check = run({"--check", "--format=json", kExamples + "/phaselog"});
  ASSERT_EQ(check.exit, 0) << check.err;
  std::istringstream checkLines(check.out);
  std::vector<std::string> catalog;
  while (std::getline(checkLines, line)) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["kind"] == "catalog") catalog.push_back(event["interface"]);
    if (event["kind"] == "exports") {
      EXPECT_EQ(event["exports"], nlohmann::json({"vrx_plugin_extendCatalog", "vrx_plugin_getVersion"}));
    }
  }
  EXPECT_EQ(catalog, (std::vector<std::string>{"vrx::model::StageProvider", "vrx::model::StageProvider",
                                               "vrx::model::PreparedStage", "phaselog::EarlyStage",
                                               "phaselog::LateStage"}));
}

// A plugin's log line too long for the trace is cut once, by the log: its
// trace line keeps its quotes and one note, which counts every byte that
// went.
TEST_F(RunnerCommandLineTest, ALongLogLineIsCutOnceAndItsNoteCountsAllThatWent) {
  const std::string model = dir + "/long";
  std::system(("mkdir -p '" + model + "'").c_str());
  std::ofstream(model + "/model.cfg") << "plugin bait\n";
  std::ofstream(model + "/settings.cfg") << "path datapoolFile = datapool.dp\ntext fault = long\n";
  std::ofstream(model + "/datapool.dp") << "0 int 0\n";
  std::ofstream(model + "/scenario.cfg") << "duration 10\nat 5 set 0 70000\n";
  const Outcome o = run({"--plugins", kFixtures, model});
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::size_t at = o.out.find("t=5 log[2] \"");
  ASSERT_NE(at, std::string::npos) << o.out.substr(0, 400);
  const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
  const std::size_t digits = line.find_first_not_of('0', std::strlen("t=5 log[2] \""));
  ASSERT_NE(digits, std::string::npos);
  const std::string rest = line.substr(digits);
  std::size_t cut = 0;
  ASSERT_EQ(std::sscanf(rest.c_str(), "... (%zu more bytes cut)", &cut), 1) << rest;
  EXPECT_EQ(rest, "... (" + std::to_string(cut) + " more bytes cut)\"") << "one note, then the closing quote";
  EXPECT_EQ(digits - std::strlen("t=5 log[2] \"") + cut, 70000u) << rest;
}

// What a plugin names (an event it sends, its version text, a library it
// needs) reaches standard output without a control a terminal acts on, in
// the text and in the JSON lines; the JSON still carries the plugin's bytes.
TEST_F(RunnerCommandLineTest, PluginTextsReachStandardOutputEscaped) {
  const std::string model = dir + "/names";
  std::system(("mkdir -p '" + model + "'").c_str());
  std::ofstream(model + "/model.cfg") << "plugin bait\n";
  std::ofstream(model + "/settings.cfg") << "path datapoolFile = datapool.dp\ntext fault = names\n";
  std::ofstream(model + "/datapool.dp") << "0 int 7\n";
  std::ofstream(model + "/scenario.cfg") << "duration 10\n";
  const std::string controls = "b0000000-\x1b[2J-\xc2\x9b";
  const Outcome text = run({"--plugins", kFixtures, model});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("\nt=0 event b0000000-0000-4000-8000-000000000000/b0000000-\\x1B[2J-\\u009B []\n"),
            std::string::npos)
      << text.out;
  const Outcome json = run({"--plugins", kFixtures, "--format", "json", model});
  ASSERT_EQ(json.exit, 0) << json.err;
  bool sent = false;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["kind"] == "event") sent = event["event"] == controls;
  }
  EXPECT_TRUE(sent) << json.out;

  for (const char* plugin : {"oddversion", "oddneed"}) {
    const Outcome check = run({"--check", "--format", "json", "--plugins", kFixtures, kFixtures + "/lib" + plugin + ".so"});
    EXPECT_EQ(check.exit, 3) << plugin << ": " << check.err;
    std::istringstream checkLines(check.out);
    int problems = 0;
    for (std::string line; std::getline(checkLines, line);) {
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << plugin << ": " << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << plugin << ": " << line;
      if (nlohmann::json::parse(line)["kind"] == "problem") ++problems;
    }
    EXPECT_EQ(problems, 1) << check.out;
  }
}

TEST_F(RunnerCommandLineTest, ComponentsNotCreatedAndBlocksLeakedAreNamed) {
  const std::string clock = misbehaving("needs-clock");
  Outcome o = run({"--plugins", kFixtures, clock});
  EXPECT_EQ(o.exit, 7) << o.err;
  EXPECT_NE(o.err.find("runnable #1 (misbehave): not created; unresolved: vrx::osal::Clock"), std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("t=0 runnable #1 (misbehave): not created; unresolved: vrx::osal::Clock\n"), std::string::npos);
  o = run({"--plugins", kFixtures, "--allow-missing", clock});
  EXPECT_EQ(o.exit, 0) << o.err;

  o = run({"--plugins", kFixtures, misbehaving("leak-a-block")});
  EXPECT_EQ(o.exit, 4) << o.err;
  EXPECT_NE(o.err.find("plugin misbehave leaks 1 host blocks, the first a 24-byte block from libmisbehave.so+0x"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("plugin misbehave: 0 components and 1 other host blocks alive\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  leaked: 24-byte block from libmisbehave.so+0x"), std::string::npos) << o.out;

  // A service held past the end: no plugin block is left, but the run names
  // the service and who could hold it.
  o = run({"--plugins", kFixtures, misbehaving("keep-the-log")});
  EXPECT_EQ(o.exit, 4) << o.err;
  EXPECT_NE(o.out.find("plugin misbehave: 0 components and 0 other host blocks alive\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err,
            "vrx-runner: 1 host blocks were not released; the host's vrx::diagnostic::Log is still held (by plugin "
            "misbehave: a reference taken and never given back)\n");

  // A counted object made with new: named by the line of the new-expression
  // in the plugin's function, not by the kit's allocation function.
  o = run({"--plugins", kFixtures, misbehaving("leak-an-object")});
  EXPECT_EQ(o.exit, 4) << o.err;
  const std::size_t leaked = o.out.find("  leaked: 24-byte block from libmisbehave.so+0x");
  ASSERT_NE(leaked, std::string::npos) << o.out;
  const std::string line = o.out.substr(leaked, o.out.find('\n', leaked) - leaked);
  EXPECT_EQ(line.find("operator new"), std::string::npos) << line;
#ifdef VRX_WITH_LIBDW
  EXPECT_NE(line.find(", made in (anonymous namespace)::Misbehave::run() (Misbehave.cpp:"), std::string::npos) << line;
  // The line is the new-expression's.
  std::ifstream source(std::string(VRX_FIXTURE_SOURCE_DIR) + "/Misbehave.cpp");
  std::string text;
  int newLine = 0;
  for (int n = 1; std::getline(source, text); ++n)
    if (text.find("new LeakedBuffer;") != std::string::npos) newLine = n;
  ASSERT_NE(newLine, 0);
  EXPECT_NE(line.find("(Misbehave.cpp:" + std::to_string(newLine) + ")"), std::string::npos) << line;
#endif
}

// The lint: each fixture breaks one rule; --strict fails on it with one line,
// without --strict it is a warning.
TEST_F(RunnerCommandLineTest, TheLintNamesEachBrokenRule) {
  struct Case {
    const char* plugin;
    int strictExit;
    std::string line;
  } cases[] = {
      {"lintextra", 3, "exports lint_helper beyond the two entry points"},
      {"lintcatalog", 3, "catalog entry 0 has no interface name"},
      {"lintcatalog", 3, "registers lint::Twice more than once; only the first factory is ever used"},
      {"nullfactory", 3, "  problem: plugin 'nullfactory': catalog entry 1 (lint::Service) has no factory\n"},
      {"lintundefined", 3, "undefined symbol vrx_host_function_that_does_not_exist the host does not provide"},
      {"noentry", 3,
       "does not export vrx_plugin_extendCatalog (VRX_PLUGIN_ENTRY_POINTS(<your catalog function>) from "
       "vrx/plugin/EntryPoints.h defines and exports both)"},
      {"wrongversion", 3, "refused: built for \"ORVANE VRX 6.4.9.100000\", host is \"ORVANE VRX 6.5.0.134162\""},
      // The plugin's own words in the loader's text, escaped as on stderr.
      {"oddversion", 3, "  problem: plugin " + kFixtures + "/liboddversion.so refused: built for \"ORVANE VRX \\x1B[2J\\u009B6.5\""},
      {"oddneed", 3, "cannot be loaded: libodd\\x1B[1m\\u009B.so: cannot open shared object file"},
  };
  for (const Case& c : cases) {
    const std::string model = dir + "/" + c.plugin;
    std::system(("mkdir -p '" + model + "'").c_str());
    std::ofstream(model + "/model.cfg") << "plugin " << c.plugin << "\n";
    const Outcome strict = run({"--check", "--strict", "--plugins", kFixtures, model});
    EXPECT_EQ(strict.exit, c.strictExit) << c.plugin << ": " << strict.err;
    EXPECT_NE(strict.out.find(c.line), std::string::npos) << c.plugin << ": listing lacks \"" << c.line << "\":\n"
                                                          << strict.out;
    EXPECT_EQ(std::count(strict.err.begin(), strict.err.end(), '\n'), 1) << strict.err;
    EXPECT_EQ(strict.out.find('\x1b'), std::string::npos) << c.plugin;
    EXPECT_EQ(strict.out.find("\xc2\x9b"), std::string::npos) << c.plugin;
  }
  // Without --strict the same findings are warnings, and the check passes.
  const Outcome lenient = run({"--check", "--plugins", kFixtures, dir + "/lintcatalog"});
  EXPECT_EQ(lenient.exit, 0) << lenient.err;
  EXPECT_NE(lenient.out.find("  warning: catalog entry 0 has no interface name\n"), std::string::npos) << lenient.out;
  // An entry without a factory is refused at load, so it is a problem either
  // way, and a run stops before it makes anything.
  EXPECT_EQ(run({"--check", "--plugins", kFixtures, dir + "/nullfactory"}).exit, 3);
  const Outcome refused = run({"--plugins", kFixtures, dir + "/nullfactory"});
  EXPECT_EQ(refused.exit, 3);
  EXPECT_EQ(refused.err, "vrx-runner: plugin 'nullfactory': catalog entry 1 (lint::Service) has no factory\n");
  EXPECT_EQ(refused.out.find("create"), std::string::npos) << refused.out;
  // Runnables registered twice are not a finding: each is made.
  EXPECT_EQ(lenient.out.find("registers vrx::launcher::Runnable"), std::string::npos) << lenient.out;
}

// Several runnables in one model are normal and not listed; one service
// name registered by two plugins is, because only the first is ever made.
// A plugin file on its own is linted like a model naming it.
TEST_F(RunnerCommandLineTest, TheLintListsTwiceRegisteredServicesAndTakesABarePluginFile) {
  std::system(("mkdir -p '" + dir + "/two'").c_str());
  std::ofstream(dir + "/two/model.cfg") << "plugin thermo\nplugin relay\nplugin " << kPlugins << "/libthermo.so\n";
  const Outcome two = run({"--check", "--strict", "--plugins", kPlugins, dir + "/two"});
  EXPECT_EQ(two.exit, 0) << two.err;
  EXPECT_EQ(two.out.find("registered more than once: vrx::launcher::Runnable"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("registered more than once: thermo::TemperatureConverter (thermo, " + kPlugins +
                         "/libthermo.so)\n"),
            std::string::npos)
      << two.out;

  const Outcome bare = run({"--check", "--strict", kFixtures + "/liblintextra.so"});
  EXPECT_EQ(bare.exit, 3);
  EXPECT_EQ(bare.out.rfind("plugin " + kFixtures + "/liblintextra.so\n  file: liblintextra.so\n", 0), 0) << bare.out;
  EXPECT_NE(bare.out.find("  error: exports lint_helper beyond the two entry points\n"), std::string::npos) << bare.out;
  const Outcome clean = run({"--check", "--strict", kPlugins + "/libthermo.so"});
  EXPECT_EQ(clean.exit, 0) << clean.err;
  EXPECT_NE(clean.out.find("  catalog: thermo::TemperatureConverter\n"), std::string::npos) << clean.out;
}

// The shipped plugins pass the lint.
TEST_F(RunnerCommandLineTest, TheShippedPluginsPassTheStrictLint) {
  for (const char* example : {"thermo", "phaselog", "relay", "rowfeed", "showcase"}) {
    const Outcome o = run({"--check", "--strict", kExamples + "/" + example});
    EXPECT_EQ(o.exit, 0) << example << ": " << o.err << o.out;
    EXPECT_EQ(o.out.find("error:"), std::string::npos) << o.out;
  }
}

}  // namespace
