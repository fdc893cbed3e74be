// Property tests over generated scenarios, as a plugin author writes them
// with VrxSdk::testing: a property that holds, and one that does not, whose
// counterexample comes back shrunk to the one stimulus that shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <regex>
#include <string>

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
