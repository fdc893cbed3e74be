// vrx-runner --explore on a fixture plugin with one planted fault at a
// time: each is found from a fixed seed, shrunk to the scenario that shows
// it, written as a folder that replays it; the same seed gives the same
// result; the example models explore clean.
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/Shrink.h"
#include "support/RunnerProcess.h"
#include "vrx/host/ModelFiles.h"

namespace {

using vrx::test::kExamples;
using vrx::test::kFixtures;
using vrx::test::Outcome;
using vrx::test::readAll;
using vrx::test::runRunner;

class ExploreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vrx-explore-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // A model of the bait plugin with `fault` planted.
  std::string baitModel(const std::string& fault) {
    const std::string model = dir + "/" + fault;
    std::system(("mkdir -p '" + model + "'").c_str());
    std::ofstream(model + "/model.cfg") << "plugin bait\n";
    std::ofstream(model + "/settings.cfg") << "path datapoolFile = datapool.dp\ntext fault = " << fault << "\n";
    std::ofstream(model + "/datapool.dp") << "0 int 7\n1 bool false\n2 text \"\"\n3 intlist\n";
    std::ofstream(model + "/scenario.cfg") << "duration 1000\n";
    return model;
  }
  Outcome explore(const std::string& model, std::vector<std::string> extra, const char* jobs = "2") {
    std::vector<std::string> args = {"--plugins", kFixtures, "--jobs", jobs, "--out", dir + "/out"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(model);
    return runRunner(args, dir, 240);
  }
  std::string dir;
};

// The shrunk scenario's stimulus lines.
std::vector<std::string> stimuli(const std::string& scenario) {
  std::vector<std::string> lines;
  std::istringstream in(scenario);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("at ", 0) == 0) lines.push_back(l);
  return lines;
}

TEST_F(ExploreTest, EachPlantedFaultIsFoundShrunkAndReplays) {
  struct Case {
    const char* fault;
    const char* kind;
    std::vector<std::string> shrunk;  // the stimuli it shrinks to, after "at <t> "
    int replayExit;
    std::vector<std::string> extra;
    const char* replayWatchdog;  // seconds
  };
  const std::string group = "b0000000-0000-4000-8000-000000000000";
  const std::string a = group + " b0000000-0000-4000-8000-00000000000a", b = group + " b0000000-0000-4000-8000-00000000000b",
                    c = group + " b0000000-0000-4000-8000-00000000000c";
  // Each budget holds the run that first shows its fault, with the default
  // seed: crash run 53, clock run 16, leak run 17, spin run 4. The first
  // failing run of a kind is the one shrunk; runs after it add only to the
  // count.
  const std::vector<Case> cases = {
      {"crash", "crash", {"set 0 -2147483648"}, 6, {"--explore", "60"}, "1"},
      {"clock", "nondeterminism", {"set 0 1"}, 0, {"--explore", "24"}, "1"},
      {"leak", "leak", {"event " + a, "event " + b, "event " + c}, 4, {"--explore", "24"}, "1"},
      // A hang costs its watchdog's time in every run that shows it, the
      // replay's too; half a second is still far beyond any call of the bait's.
      {"spin", "hang", {"set 0 -1"}, 9, {"--explore", "8", "--watchdog", "0.5"}, "0.5"},
  };
  for (const Case& k : cases) {
    const std::string model = baitModel(k.fault);
    const Outcome o = explore(model, k.extra);
    ASSERT_FALSE(o.timedOut) << k.fault;
    EXPECT_EQ(o.exit, 10) << k.fault << "\n" << o.out << o.err;
    const std::string folder = dir + "/out/" + k.kind + "-1";
    EXPECT_NE(o.out.find(": " + folder + " (replay: vrx-runner --plugins "), std::string::npos) << k.fault << "\n" << o.out;
    EXPECT_NE(o.out.find("failing (" + std::string(k.kind) + " "), std::string::npos) << o.out;
    const std::vector<std::string> got = stimuli(readAll(folder + "/scenario.cfg"));
    ASSERT_EQ(got.size(), k.shrunk.size()) << k.fault << ":\n" << readAll(folder + "/scenario.cfg");
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].substr(got[i].find(' ', 3) + 1), k.shrunk[i]) << k.fault;
    // The folder replays the failure on its own.
    const std::vector<std::string> replayArgs = {"--plugins", kFixtures, "--watchdog", k.replayWatchdog, folder};
    const Outcome replay = runRunner(replayArgs, dir, 60);
    EXPECT_EQ(replay.exit, k.replayExit) << k.fault << ": " << replay.err;
    if (std::string(k.kind) == "nondeterminism") {
      EXPECT_NE(runRunner(replayArgs, dir, 60).out, replay.out) << "two replays gave the same trace";
    }
  }
}

// The same seed gives the same scenarios, failures and shrunk folder; the
// JSON form carries the same, one object a line. Seed 7 first crashes in
// run 38 and again in run 48: two failures within the 50 runs.
TEST_F(ExploreTest, TheSameSeedGivesTheSameResult) {
  const std::string model = baitModel("crash");
  auto withoutRate = [](const std::string& out) { return std::regex_replace(out, std::regex("[0-9]+ runs/s"), "R runs/s"); };
  const Outcome first = explore(model, {"--explore", "50", "--seed", "7"});
  const std::string scenario = readAll(dir + "/out/crash-1/scenario.cfg");
  const Outcome second = explore(model, {"--explore", "50", "--seed", "7"}, "3");
  EXPECT_EQ(first.exit, 10);
  EXPECT_EQ(withoutRate(first.out), withoutRate(second.out));
  EXPECT_EQ(readAll(dir + "/out/crash-1/scenario.cfg"), scenario);
  EXPECT_NE(first.out.find(", seed 7\n"), std::string::npos) << first.out;

  const Outcome json = explore(model, {"--explore", "50", "--seed", "7", "--format", "json"});
  EXPECT_EQ(json.exit, 10);
  std::istringstream lines(json.out);
  std::vector<nlohmann::json> objects;
  for (std::string l; std::getline(lines, l);) objects.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(objects.size(), 2u) << json.out;
  EXPECT_EQ(objects[0]["kind"], "failure");
  EXPECT_EQ(objects[0]["failure"], "crash");
  EXPECT_EQ(objects[0]["stimuli"], 1);
  EXPECT_EQ(objects[1]["kind"], "summary");
  EXPECT_EQ(objects[1]["seed"], 7);
  EXPECT_EQ(objects[1]["runs"], 50);
}

// A failure's folder is a copy of the model elsewhere: a plugin the model
// names by a path relative to its folder is named there by where it lies,
// however model.cfg writes it (a comment, blanks and tabs, a quoted path
// with blanks and quotes), and the folder replays the failure.
TEST_F(ExploreTest, AFailuresFolderFindsAPluginNamedByARelativePath) {
  const std::string model = baitModel("crash");
  const std::string libs = dir + "/lib \"dir\"";
  ASSERT_EQ(std::system(("mkdir -p '" + libs + "' && cp '" + kFixtures + "/libbait.so' '" + libs + "/'").c_str()), 0);
  std::ofstream(model + "/model.cfg") << "# the bait, from beside the model\n"
                                      << "  plugin\t \"../lib \\\"dir\\\"/libbait.so\"   # and a comment\n";
  const Outcome o = explore(model, {"--explore", "60"});  // the crash is found by run 60
  EXPECT_EQ(o.exit, 10) << o.out << o.err;
  const std::string folder = dir + "/out/crash-1";
  vrx::host::ModelFile written;
  std::string error;
  ASSERT_TRUE(vrx::host::parseModelFile("model.cfg", readAll(folder + "/model.cfg"), &written, &error))
      << error << "\n" << readAll(folder + "/model.cfg");
  ASSERT_EQ(written.plugins.size(), 1u);
  EXPECT_EQ(written.plugins[0], model + "/../lib \"dir\"/libbait.so");
  const Outcome replay = runRunner({folder}, dir, 60);
  EXPECT_EQ(replay.exit, 6) << replay.err;
}

// Delta debugging over the stimuli, on numbered items: every part is tried
// without it, the first and the last alike, down to single items and to none.
TEST(ExploreShrinkTest, EveryPartOfTheListIsTriedWithoutIt) {
  using List = std::vector<int>;
  auto has = [](const List& l, int v) { return std::find(l.begin(), l.end(), v) != l.end(); };
  struct Case {
    const char* label;
    int size;
    std::function<bool(const List&)> fails;
    List shrunk;
  };
  const std::vector<Case> cases = {
      {"the first alone", 6, [&](const List& l) { return has(l, 0); }, {0}},
      {"the last alone", 6, [&](const List& l) { return has(l, 5); }, {5}},
      {"the first and the last", 6, [&](const List& l) { return has(l, 0) && has(l, 5); }, {0, 5}},
      {"one in the middle", 7, [&](const List& l) { return has(l, 3); }, {3}},
      {"two neighbours", 9, [&](const List& l) { return has(l, 4) && has(l, 5); }, {4, 5}},
      {"any list, even none", 5, [](const List&) { return true; }, {}},
      {"a single item, and none", 1, [](const List&) { return true; }, {}},
      {"only the whole list", 4, [](const List& l) { return l.size() == 4; }, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    List all;
    for (int i = 0; i < c.size; ++i) all.push_back(i);
    std::size_t tries = 0;
    const List got = vrx::runner::shrinkList(all, [&](const List& l) {
      ++tries;
      return c.fails(l);
    });
    EXPECT_EQ(got, c.shrunk) << c.label;
    EXPECT_LE(tries, 64u) << c.label;
  }
}

// A plugin that listens to an event whose name holds a space: the listeners
// file reads back, the explorer sends only the events a scenario can name,
// and none of its own scenarios is refused.
TEST_F(ExploreTest, ListenedEventsAScenarioCannotNameAreLeftOut) {
  const Outcome o = explore(baitModel("names"), {"--explore", "40"});
  EXPECT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("explore: 40 runs, 0 failing, "), std::string::npos) << o.out;
}

// A job killed from outside is the explorer's failure, not the plugin's:
// not a kind of failure to shrink, but an exploration that ends with a line
// naming the run and the signal, exit code 4. The bait's second run waits in
// run() for ever; the test kills that run's runner process.
TEST_F(ExploreTest, AJobKilledFromOutsideIsTheExplorersOwnFailure) {
  const std::string model = baitModel("stall");
  const std::string gate = dir + "/gate";
  std::system(("mkdir -p '" + gate + "'").c_str());
  std::ofstream(model + "/settings.cfg", std::ios::app) << "text gate = " << gate << "\n";
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream pidText(readAll(gate + "/2"));
      pid_t run = 0;
      if (pidText >> run && run > 0) {
        // The plugin runs in the supervised child of the explorer's job.
        const std::string stat = readAll("/proc/" + std::to_string(run) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        char state = 0;
        pid_t job = 0;
        if (fields >> state >> job && job > 1 && readAll("/proc/" + std::to_string(job) + "/cmdline").find("--scenario") != std::string::npos) {
          killed = kill(job, SIGKILL) == 0;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling for the run to begin
    }
  });
  const Outcome o = explore(model, {"--explore", "1", "--watchdog", "0"}, "1");
  killer.join();
  ASSERT_TRUE(killed);
  EXPECT_EQ(o.exit, 4) << o.out << o.err;
  EXPECT_EQ(o.err, "vrx-runner: --explore: 1 run ended without a result (run 0: its runner process ended by a signal: killed (SIGKILL))\n");
  EXPECT_NE(o.out.find("explore: 1 runs, 0 failing, "), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("refused"), std::string::npos) << o.out;
}

// Shrunk failures that could not be written are no success: an --out that
// cannot be a folder is refused before the first run.
TEST_F(ExploreTest, AnOutFolderThatCannotBeMadeIsRefused) {
  const std::string file = dir + "/a-file";
  std::ofstream(file) << "x";
  const std::vector<std::string> args = {"--plugins", kFixtures, "--explore", "20", "--out", file + "/out", baitModel("crash")};
  const Outcome o = runRunner(args, dir, 60);
  EXPECT_EQ(o.exit, 1) << o.out << o.err;
  EXPECT_EQ(o.err, "vrx-runner: --out " + file + "/out: " + file + " is not a folder\n");
  EXPECT_EQ(o.out, "");
}

// A short exploration of every example model finds nothing (the long one
// is scripts/explore-examples) but rowfeed's hangs: a generated total and
// count near 2^32 make its window writer walk four billion rows, its own
// loop, which the watchdog rightly ends. Every other kind of failure there is
// a fault.
TEST_F(ExploreTest, TheExampleModelsExploreClean) {
#ifdef VRX_SANITIZED
  const std::string runs = "40";
#else
  const std::string runs = "100";
#endif
  for (const char* model : {"thermo", "phaselog", "relay", "showcase"}) {
    const Outcome o = runRunner({"--plugins", VRX_PLUGIN_DIR, "--explore", runs, "--jobs", "2", "--out", dir + "/out",
                                 kExamples + "/" + model},
                                dir, 240);
    EXPECT_EQ(o.exit, 0) << model << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find("explore: " + runs + " runs, 0 failing, "), std::string::npos) << model << ": " << o.out;
  }
  const Outcome o = runRunner({"--plugins", VRX_PLUGIN_DIR, "--explore", "40", "--jobs", "2", "--watchdog", "0.5",
                               "--out", dir + "/rowfeed", kExamples + "/rowfeed"},
                              dir, 240);
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(o.out, summary, std::regex("explore: 40 runs, (\\d+) failing(?: \\(hang (\\d+)\\))?, ")))
      << o.out << o.err;
  EXPECT_EQ(summary[1].str(), summary[2].matched ? summary[2].str() : "0") << "rowfeed failed otherwise than by a hang: "
                                                                           << o.out;
  EXPECT_EQ(o.exit, summary[1].str() == "0" ? 0 : 10) << o.out << o.err;
}

}  // namespace
