// The space generated scenarios are drawn from: what a model's space holds,
// what a seed draws from it (the same as before, and every item type, value
// table and list shape in reach), and that every drawn scenario is one the
// scenario grammar reads back as it was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/ScenarioSpace.h"

namespace {

namespace ItemType = vrx::datapool::ItemType;
using vrx::host::GeneratedScenario;
using vrx::host::GeneratedStimulus;
using vrx::host::ScenarioSpace;

const std::string kGroup = "b0000000-0000-4000-8000-000000000000";
const std::string kEvent = "b0000000-0000-4000-8000-00000000000a";

// One item of every type a scenario can set, one listened event, and the
// times of a run with a tick at 500.
ScenarioSpace everyKind() {
  ScenarioSpace space;
  space.duration = 1000;
  space.items = {{0, ItemType::kInteger}, {1, ItemType::kBoolean}, {2, ItemType::kText}, {3, ItemType::kIntegerList}};
  space.events = {{kGroup, kEvent}};
  space.times = {0, 500, 1000};
  return space;
}

// Run n's scenario as the explorer draws it from `seed`.
GeneratedScenario drawn(const ScenarioSpace& space, std::uint64_t seed, std::uint64_t n) {
  std::seed_seq seq{seed, n, std::uint64_t{0x5eed}};
  std::mt19937_64 rng(seq);
  return space.draw(rng);
}

// `text` read by the scenario grammar and checked against the space's
// items, as a run reads it; a refusal fails the test.
vrx::host::Scenario readBack(const std::string& text, const ScenarioSpace& space) {
  vrx::host::Scenario scenario;
  std::string error;
  EXPECT_TRUE(vrx::host::parseScenario("scenario.cfg", text, &scenario, &error)) << error << "\n" << text;
  const auto typeOf = [&space](vrx::datapool::ItemId id) {
    for (const auto& item : space.items)
      if (item.first == id) return item.second;
    return 0;
  };
  EXPECT_TRUE(vrx::host::checkScenarioValues("scenario.cfg", typeOf, true, &scenario, &error)) << error << "\n" << text;
  return scenario;
}

// The draws are the explorer's: a seed gave these scenarios before the
// space was shared, and gives them in every build (no draw depends on the
// order a compiler evaluates arguments in). A change here changes what
// every --seed finds.
TEST(ScenarioSpaceTest, ASeedDrawsTheScenariosItAlwaysDrew) {
  const ScenarioSpace space = everyKind();
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over 200 scenarios' texts
  for (std::uint64_t n = 1; n <= 200; ++n)
    for (unsigned char c : drawn(space, 7, n).text()) hash = (hash ^ c) * 0x100000001b3ull;
  EXPECT_EQ(hash, 0x28e6ae4ca9e91179ull);
  EXPECT_EQ(drawn(space, 7, 3).text(), drawn(space, 7, 3).text());
  EXPECT_NE(drawn(space, 7, 3).text(), drawn(space, 8, 3).text());
}

// Drawn scenarios read back as written, and reach every item type, every
// special integer and text, every list shape, listened events and unheard
// ones.
TEST(ScenarioSpaceTest, DrawnScenariosReachEveryKindAndReadBackAsWritten) {
  const ScenarioSpace space = everyKind();
  std::set<int> typesSet;
  std::set<std::int32_t> integers;
  std::set<std::string> texts;
  std::set<std::size_t> listLengths;
  std::size_t listened = 0, unheard = 0;
  for (std::uint64_t n = 1; n <= 400; ++n) {
    const GeneratedScenario s = drawn(space, 1, n);
    ASSERT_GE(s.stimuli.size(), 1u);
    ASSERT_LE(s.stimuli.size(), ScenarioSpace::kMaxDrawnStimuli);
    const std::string text = s.text();
    const vrx::host::Scenario read = readBack(text, space);
    ASSERT_EQ(read.stimuli.size(), s.stimuli.size()) << text;
    std::vector<GeneratedStimulus> sorted = s.stimuli;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const vrx::host::Stimulus& r = read.stimuli[i];
      EXPECT_GE(r.time, 1u);
      EXPECT_LE(r.time, space.duration);
      // Written again from what was read: the same line, quoting and all.
      EXPECT_EQ(vrx::host::scenarioLine(r), "at " + std::to_string(sorted[i].time) + " " + sorted[i].words);
      // What shrinking tries instead is a value of the same item or the same event.
      for (const std::string& simpler : space.simplerWords(sorted[i])) {
        const vrx::host::Scenario again = readBack("duration 10\nat 1 " + simpler + "\n", space);
        ASSERT_EQ(again.stimuli.size(), 1u);
        EXPECT_EQ(again.stimuli[0].kind, r.kind);
        EXPECT_EQ(again.stimuli[0].kind == r.kind && r.kind == vrx::host::Stimulus::kSet ? again.stimuli[0].item : 0u,
                  r.kind == vrx::host::Stimulus::kSet ? r.item : 0u);
      }
      if (r.kind == vrx::host::Stimulus::kEvent) {
        ++(r.group == kGroup && r.event == kEvent ? listened : unheard);
        EXPECT_LE(r.integers.size(), 5u);
        continue;
      }
      typesSet.insert(r.value.type);
      if (r.value.type == ItemType::kInteger) integers.insert(r.value.integer);
      if (r.value.type == ItemType::kText) texts.insert(r.value.text);
      if (r.value.type == ItemType::kIntegerList) {
        const std::size_t length = r.value.integers.size();
        EXPECT_TRUE(length <= ScenarioSpace::kShortListMost ||
                    (length >= ScenarioSpace::kLongListLeast && length <= ScenarioSpace::kLongListMost))
            << length;
        listLengths.insert(length);
        integers.insert(r.value.integers.begin(), r.value.integers.end());
      }
    }
  }
  EXPECT_EQ(typesSet, (std::set<int>{ItemType::kInteger, ItemType::kBoolean, ItemType::kText, ItemType::kIntegerList}));
  for (std::int32_t v : ScenarioSpace::specialIntegers()) EXPECT_EQ(integers.count(v), 1u) << v;
  for (const std::string& t : ScenarioSpace::specialTexts()) EXPECT_EQ(texts.count(t), 1u) << vrx::host::quoteText(t);
  EXPECT_EQ(texts.count(std::string(ScenarioSpace::kLongText, 'x')), 1u);
  EXPECT_EQ(listLengths.count(0), 1u);
  EXPECT_EQ(listLengths.count(1), 1u);
  EXPECT_TRUE(std::any_of(listLengths.begin(), listLengths.end(), [](std::size_t l) { return l > 1 && l <= 7; }));
  EXPECT_TRUE(std::any_of(listLengths.begin(), listLengths.end(), [](std::size_t l) { return l >= 500; }));
  EXPECT_GT(listened, 0u);
  EXPECT_GT(unheard, 0u);
}

// A model without items sends events only; one whose plugins listen to
// nothing sends events nobody listens to.
TEST(ScenarioSpaceTest, AModelWithoutItemsOrListenersStillGetsStimuli) {
  ScenarioSpace space;
  space.duration = 20;
  for (std::uint64_t n = 1; n <= 50; ++n) {
    const GeneratedScenario s = drawn(space, 1, n);
    const vrx::host::Scenario read = readBack(s.text(), space);
    for (const vrx::host::Stimulus& r : read.stimuli) {
      EXPECT_EQ(r.kind, vrx::host::Stimulus::kEvent);
      EXPECT_LE(r.time, 20u);
    }
  }
}

// What the explorer's shrinking tries for a stimulus: the simplest value of
// its type, each one a value the grammar takes for that item.
TEST(ScenarioSpaceTest, SimplerWordsAreTheSimplestValuesOfTheType) {
  const ScenarioSpace space = everyKind();
  const struct {
    std::string words;
    std::vector<std::string> simpler;
  } cases[] = {
      {"set 0 -7", {"set 0 0", "set 0 1"}},
      {"set 0", {"set 0 0", "set 0 1"}},
      {"set 1 true", {"set 1 false"}},
      {"set 2 \"a b\"", {"set 2 \"\""}},
      {"set 3 1 2 3", {"set 3"}},
      {"event " + kGroup + " " + kEvent + " 4 5", {"event " + kGroup + " " + kEvent}},
      {"event " + kGroup + " " + kEvent, {"event " + kGroup + " " + kEvent}},
      {"set 8 1", {}},  // no such item
      {"set x 1", {}},
      {"sets 0 1", {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> got = space.simplerWords(GeneratedStimulus{5, c.words});
    EXPECT_EQ(got, c.simpler) << c.words;
    for (const std::string& words : got) readBack("duration 10\nat 5 " + words + "\n", space);
  }
}

// A model's space: the items a scenario can set, in the datapool file's
// order; the scenario's duration (1000 without one); the listened events a
// scenario can name.
TEST(ScenarioSpaceTest, AModelsSpaceIsItsSettableItemsDurationAndNameableEvents) {
  auto table = std::make_shared<vrx::host::DatapoolTable>();
  std::string error;
  ASSERT_TRUE(table->parse("pool.dp",
                           "7 textlist \"a\"\n3 int 1\n9 image\n1 bool true\n4 text \"t\"\n2 intlist 1 2\n", &error))
      << error;
  vrx::host::ModelFolder model;
  model.datapool = table;
  const vrx::host::EventNames listened = {{kGroup, kEvent}, {"spaced name", kEvent}, {kGroup, "B0000000-0000-4000-8000-00000000000A"}};
  const ScenarioSpace withoutScenario = ScenarioSpace::of(model, listened);
  EXPECT_EQ(withoutScenario.duration, 1000u);
  EXPECT_EQ(withoutScenario.items, (std::vector<std::pair<std::uint32_t, int>>{
                                       {3, ItemType::kInteger}, {1, ItemType::kBoolean}, {4, ItemType::kText},
                                       {2, ItemType::kIntegerList}}));
  EXPECT_EQ(withoutScenario.events, (vrx::host::EventNames{{kGroup, kEvent}}));
  model.scenario.duration = 250;
  EXPECT_EQ(ScenarioSpace::of(model, listened).duration, 250u);
  for (int type : {ItemType::kAny, ItemType::kImageReference, ItemType::kTextList, 0})
    EXPECT_FALSE(ScenarioSpace::settable(type)) << type;
}

// The times of a trace's lines, each once and in order, added to those
// known; lines of another form add none.
TEST(ScenarioSpaceTest, TimesAreLearnedFromTheTracesTimedLines) {
  ScenarioSpace space;
  space.times = {300};
  std::istringstream trace(
      "load plugin relay: librelay.so\n"
      "t=500 commit: 1=2\n"
      "t=0 run relay\n"
      "t=500 tick\n"
      "  t=7 indented\n"
      "t=abc not a time\n"
      "t=010 a leading zero\n"
      "t=40\n"
      "end\n");
  space.learnTimes(trace);
  EXPECT_EQ(space.times, (std::vector<std::uint64_t>{0, 40, 300, 500}));
}

}  // namespace
