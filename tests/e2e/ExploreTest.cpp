// vrx-runner --explore on a fixture plugin with one planted fault at a
// time: each is found from a fixed seed, shrunk to the scenario that shows
// it, written as a folder that replays it; the same seed gives the same
// result; the example models explore clean.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunnerProcess.h"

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
  };
  const std::string group = "b0000000-0000-4000-8000-000000000000";
  const std::string a = group + " b0000000-0000-4000-8000-00000000000a", b = group + " b0000000-0000-4000-8000-00000000000b",
                    c = group + " b0000000-0000-4000-8000-00000000000c";
  const std::vector<Case> cases = {
      {"crash", "crash", {"set 0 -2147483648"}, 6, {"--explore", "120"}},
      {"clock", "nondeterminism", {"set 0 1"}, 0, {"--explore", "120"}},
      {"leak", "leak", {"event " + a, "event " + b, "event " + c}, 4, {"--explore", "120"}},
      // A hang costs its watchdog's second in every run that finds it.
      {"spin", "hang", {"set 0 -1"}, 9, {"--explore", "20", "--watchdog", "1"}},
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
    const std::vector<std::string> replayArgs = {"--plugins", kFixtures, "--watchdog", "1", folder};
    const Outcome replay = runRunner(replayArgs, dir, 60);
    EXPECT_EQ(replay.exit, k.replayExit) << k.fault << ": " << replay.err;
    if (std::string(k.kind) == "nondeterminism") {
      EXPECT_NE(runRunner(replayArgs, dir, 60).out, replay.out) << "two replays gave the same trace";
    }
  }
}

// The same seed gives the same scenarios, failures and shrunk folder; the
// JSON form carries the same, one object a line.
TEST_F(ExploreTest, TheSameSeedGivesTheSameResult) {
  const std::string model = baitModel("crash");
  auto withoutRate = [](const std::string& out) { return std::regex_replace(out, std::regex("[0-9]+ runs/s"), "R runs/s"); };
  const Outcome first = explore(model, {"--explore", "100", "--seed", "7"});
  const std::string scenario = readAll(dir + "/out/crash-1/scenario.cfg");
  const Outcome second = explore(model, {"--explore", "100", "--seed", "7"}, "3");
  EXPECT_EQ(first.exit, 10);
  EXPECT_EQ(withoutRate(first.out), withoutRate(second.out));
  EXPECT_EQ(readAll(dir + "/out/crash-1/scenario.cfg"), scenario);
  EXPECT_NE(first.out.find(", seed 7\n"), std::string::npos) << first.out;

  const Outcome json = explore(model, {"--explore", "100", "--seed", "7", "--format", "json"});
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
  EXPECT_EQ(objects[1]["runs"], 100);
}

// A short exploration of every example model finds nothing (the long one
// is scripts/explore-examples). Not rowfeed: a generated total and count near
// 2^32 make its window writer walk four billion rows, its own loop, which the
// watchdog rightly ends as a hang (HostileRunTest pins that).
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
}

}  // namespace
