// Property tests over generated scenarios, as a plugin author writes them
// with VrxSdk::testing: a property that holds, and one that does not, whose
// counterexample comes back shrunk to the one stimulus that shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <regex>
#include <set>
#include <string>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/testing/Scenarios.h"

namespace {

const std::string kRelay = std::string(VRX_EXAMPLES_DIR) + "/relay";
const std::vector<std::string> kPlugins = {VRX_PLUGIN_DIR};

// Every value the trace's commits gave item `id`, in order.
std::vector<long long> committed(const std::string& trace, int id) {
  std::vector<long long> values;
  const std::regex value("(^|, )" + std::to_string(id) + "=(-?[0-9]+)");
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(" commit: ");
    if (at == std::string::npos) continue;
    const std::string items = line.substr(at + 9);
    for (auto m = std::sregex_iterator(items.begin(), items.end(), value); m != std::sregex_iterator(); ++m)
      values.push_back(std::stoll((*m)[2]));
  }
  return values;
}

class ScenarioPropertyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("RC_PARAMS", "seed=1 max_success=60 verbose_progress=0", 1); }
};

TEST_F(ScenarioPropertyTest, TheSpaceIsTheModelsItemsEventsAndDuration) {
  const vrx::testing::ScenarioSpace space = vrx::testing::scenarioSpace(kRelay, kPlugins);
  EXPECT_EQ(space.duration, 1000u);
  ASSERT_EQ(space.items.size(), 4u);  // 0 and 1 int, 2 and 3 int lists
  EXPECT_EQ(space.items[0].first, 0u);
  EXPECT_TRUE(space.events.empty());  // relay listens to none
}

// What genScenario makes is always a scenario a run takes: over a space
// with an item of every type and a listened event, each generated text reads
// back through the scenario grammar, every value fits its item, and every
// kind of stimulus, times across the whole run and up to 12 stimuli come up.
TEST_F(ScenarioPropertyTest, GeneratedScenariosAreScenariosARunTakes) {
  namespace ItemType = vrx::datapool::ItemType;
  vrx::testing::ScenarioSpace space;
  space.duration = 50;
  space.items = {{0, ItemType::kInteger}, {1, ItemType::kBoolean}, {2, ItemType::kText}, {3, ItemType::kIntegerList}};
  const std::string group = "b0000000-0000-4000-8000-000000000000", event = "b0000000-0000-4000-8000-00000000000a";
  space.events = {{group, event}};
  std::set<int> kinds;  // item types set, and 0 for the event
  std::uint64_t latest = 0;
  std::size_t most = 0;
  EXPECT_TRUE(rc::check([&] {
    const vrx::testing::GeneratedScenario generated = *vrx::testing::genScenario(space);
    vrx::host::Scenario read;
    std::string error;
    RC_ASSERT(vrx::host::parseScenario("scenario.cfg", generated.text(), &read, &error));
    const auto typeOf = [&space](vrx::datapool::ItemId id) {
      for (const auto& item : space.items)
        if (item.first == id) return item.second;
      return 0;
    };
    RC_ASSERT(vrx::host::checkScenarioValues("scenario.cfg", typeOf, true, &read, &error));
    RC_ASSERT(read.stimuli.size() == generated.stimuli.size());
    RC_ASSERT(read.stimuli.size() <= 12u);
    most = std::max(most, read.stimuli.size());
    for (const vrx::host::Stimulus& s : read.stimuli) {
      RC_ASSERT(s.time >= 1u && s.time <= space.duration);
      kinds.insert(s.kind == vrx::host::Stimulus::kSet ? s.value.type : 0);
      latest = std::max(latest, s.time);
    }
  }));
  EXPECT_EQ(kinds, (std::set<int>{0, ItemType::kInteger, ItemType::kBoolean, ItemType::kText, ItemType::kIntegerList}));
  EXPECT_GT(latest, space.duration / 2);  // times over the whole run, not only its start
  EXPECT_GT(most, 6u);
}

// Relay mirrors item 0 into item 1, and leaks nothing, whatever is written.
TEST_F(ScenarioPropertyTest, APropertyThatHoldsPassesOverGeneratedScenarios) {
  const vrx::testing::ScenarioSpace space = vrx::testing::scenarioSpace(kRelay, kPlugins);
  int runs = 0;
  EXPECT_TRUE(rc::check([&] {
    const vrx::testing::GeneratedScenario scenario = *vrx::testing::genScenario(space);
    std::string trace, error;
    RC_ASSERT(vrx::testing::runScenario(kRelay, kPlugins, scenario, &trace, &error) == 0);
    ++runs;
    RC_ASSERT(trace.find("host blocks left: 0\n") != std::string::npos);
    // The last value item 0 was set to is item 1's last committed value.
    long long last = 7;  // the datapool file's
    std::vector<vrx::testing::GeneratedStimulus> sorted = scenario.stimuli;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    for (const auto& s : sorted)
      if (s.words.rfind("set 0 ", 0) == 0) last = std::stoll(s.words.substr(6));
    const std::vector<long long> ones = committed(trace, 1);
    RC_ASSERT(!ones.empty());
    RC_ASSERT(ones.back() == last);
  }));
  EXPECT_GE(runs, 60);
}

// "Item 1 is never negative" is false; the counterexample RapidCheck
// shrinks to is one set of item 0 to -1.
TEST_F(ScenarioPropertyTest, AFailingPropertyShrinksToTheStimulusThatShowsIt) {
  const vrx::testing::ScenarioSpace space = vrx::testing::scenarioSpace(kRelay, kPlugins);
  vrx::testing::GeneratedScenario smallest;  // the last scenario that failed: the shrunk one
  EXPECT_FALSE(rc::check([&] {
    const vrx::testing::GeneratedScenario scenario = *vrx::testing::genScenario(space);
    std::string trace, error;
    RC_ASSERT(vrx::testing::runScenario(kRelay, kPlugins, scenario, &trace, &error) == 0);
    for (long long v : committed(trace, 1)) {
      if (v < 0) smallest = scenario;
      RC_ASSERT(v >= 0);
    }
  }));
  ASSERT_EQ(smallest.stimuli.size(), 1u) << smallest;
  EXPECT_EQ(smallest.stimuli[0].words, "set 0 -1") << smallest;
  EXPECT_EQ(smallest.text(), "duration 1000\nat 1 set 0 -1\n");
}

}  // namespace
