/*
 * Draws random scenarios for a model and offers simpler forms of their stimuli. `of` collects the
 * settable datapool items and the listened events, learnTimes adds moments seen in a trace, and
 * draw picks from these to build timed "set" and "event" lines. Randomness comes only from the
 * generator passed in, so a seed, the same space and the same order of draws give the same
 * scenario. Values are written in the model's own text syntax, with texts quoted and escaped so
 * that they stay on one line.
 */
#include "vrx/host/ScenarioSpace.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <istream>
#include <ostream>
#include <set>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace ItemType = datapool::ItemType;

// Sorts a copy, so `stimuli` keeps the order it was drawn in. The sort is stable: stimuli with the
// same time are written in their drawn order.
std::string GeneratedScenario::text() const {
  std::vector<GeneratedStimulus> sorted = stimuli;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const GeneratedStimulus& a, const GeneratedStimulus& b) { return a.time < b.time; });
  std::string out = "duration " + std::to_string(duration) + "\n";
  for (const GeneratedStimulus& s : sorted) out += "at " + std::to_string(s.time) + " " + s.words + "\n";
  return out;
}

std::ostream& operator<<(std::ostream& out, const GeneratedScenario& scenario) { return out << scenario.text(); }

// An empty value, which is how drawValue writes an empty list, leaves just "set 7" without a
// trailing blank. An empty text is not empty here, since it arrives as two quotes.
std::string setWords(std::uint32_t id, const std::string& value) {
  const std::string head = "set " + std::to_string(id);
  return value.empty() ? head : head + " " + value;
}

// Boundary values and small numbers for drawInteger. Their order and count are part of what a seed
// means: adding or moving one changes the scenarios drawn from it.
const std::vector<std::int32_t>& ScenarioSpace::specialIntegers() {
  static const std::vector<std::int32_t> values = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1,
                                                   2, -2, 255, 256};
  return values;
}

const std::vector<std::string>& ScenarioSpace::specialTexts() {
  static const std::vector<std::string> values = {"", "a", "hello world", "line\nbreak\ttab", "\"quoted\" \\back",
                                                  "\x01\x1b[2J", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                                  "\xe2\x80\xaeoverride", "\xff\xfe"};
  return values;
}

bool ScenarioSpace::settable(int type) {
  return type == ItemType::kInteger || type == ItemType::kBoolean || type == ItemType::kText ||
         type == ItemType::kIntegerList;
}

// A duration of 0 in the model leaves the space's own default in place. Items whose type drawValue
// cannot write are left out.
ScenarioSpace ScenarioSpace::of(const ModelFolder& model, const EventNames& listened) {
  ScenarioSpace space;
  if (model.scenario.duration != 0) space.duration = model.scenario.duration;
  for (const DatapoolTable::Row& item : model.datapool->rows())
    if (settable(item.type)) space.items.emplace_back(item.id, item.type);
  // A listened name of another form would make every scenario that sends
  // it a refused one.
  for (const auto& l : listened)
    if (isEventId(l.first) && isEventId(l.second)) space.events.push_back(l);
  return space;
}

// Merges the trace's times into those already known. The set keeps them sorted and without
// duplicates, so draw's choice by index does not depend on the order of the trace's lines.
void ScenarioSpace::learnTimes(std::istream& trace) {
  std::set<std::uint64_t> seen(times.begin(), times.end());
  std::string line;
  while (std::getline(trace, line)) {
    std::uint64_t t = 0;
    // The number runs from after "t=" to the first blank, or to the end of a line without one.
    // Lines where it does not parse are ignored.
    if (line.compare(0, 2, "t=") == 0 && parseUint64(line.substr(2, line.find(' ') - 2), &t)) seen.insert(t);
  }
  times.assign(seen.begin(), seen.end());
}

// The draws below are the explorer's: a seed's scenarios stay the same from
// one version to the next only while each value takes the same draws in the
// same order.

std::int32_t ScenarioSpace::drawInteger(std::mt19937_64& rng) {
  const std::vector<std::int32_t>& special = specialIntegers();
  // Half of the draws take a special value, a quarter a small one and a quarter any 32-bit
  // pattern. A plain remainder gives the same result with every standard library, which
  // std::uniform_int_distribution does not promise.
  switch (rng() % 4) {
    case 0:
    case 1: return special[rng() % special.size()];
    // The remainder runs from 0 to 2 * kSmallIntegers, so subtracting kSmallIntegers centres the
    // range on zero with both ends included.
    case 2: return static_cast<std::int32_t>(rng() % (2 * kSmallIntegers + 1)) - kSmallIntegers;
    default: return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
  }
}

std::string ScenarioSpace::drawValue(int type, std::mt19937_64& rng) {
  if (type == ItemType::kBoolean) return rng() % 2 ? "true" : "false";
  if (type == ItemType::kInteger) return std::to_string(drawInteger(rng));
  if (type == ItemType::kIntegerList) {
    // One in eight empty, one in eight a single element, one in eight long,
    // the rest short.
    const std::size_t pick = rng() % 8;
    const std::size_t n = pick == 0   ? 0
                          : pick == 1 ? 1
                          : pick == 2 ? kLongListLeast + rng() % (kLongListMost - kLongListLeast + 1)
                                      : rng() % (kShortListMost + 1);
    std::string words;
    for (std::size_t i = 0; i < n; ++i) words += (i ? " " : "") + std::to_string(drawInteger(rng));
    return words;
  }
  const std::vector<std::string>& texts = specialTexts();
  // Two picks beyond the list stand for runs of 'x': the first has kLongText of them, the second 1
  // to kMostRunText. Only the second takes a further draw.
  const std::size_t pick = rng() % (texts.size() + 2);
  const std::string t = pick < texts.size() ? texts[pick]
                        : std::string(pick == texts.size() ? kLongText : 1 + rng() % kMostRunText, 'x');
  return quoteText(t);
}

GeneratedScenario ScenarioSpace::draw(std::mt19937_64& rng) const {
  GeneratedScenario s;
  s.duration = duration;
  const std::size_t count = 1 + rng() % kMaxDrawnStimuli;
  for (std::size_t i = 0; i < count; ++i) {
    GeneratedStimulus l;
    // Around when things happen (ticks, change passes), or anywhere.
    if (!times.empty() && rng() % 10 < 6) {
      // Takes a known time, the one before it or the one after it; a known time of 1 stays at 1
      // when the step is back.
      const std::uint64_t t = times[rng() % times.size()];
      l.time = std::max<std::uint64_t>(1, t + (rng() % 3) - 1);
    } else {
      // Lies between 1 and duration - 1. The inner maximum avoids a remainder by zero when the
      // duration is 1.
      l.time = 1 + rng() % std::max<std::uint64_t>(1, s.duration - 1);
    }
    l.time = std::min(l.time, s.duration);
    // Without items every stimulus is an event, and no draw is spent on deciding it. Otherwise one
    // in four is an event if some are listened to, and one in ten if none are.
    const bool event = items.empty() || (!events.empty() ? rng() % 4 == 0 : rng() % 10 == 0);
    if (!event) {
      const auto& item = items[rng() % items.size()];
      l.words = setWords(item.first, drawValue(item.second, rng));
    } else {
      if (!events.empty() && rng() % 8 != 0) {
        const auto& e = events[rng() % events.size()];
        l.words = "event " + e.first + " " + e.second;
      } else {  // one nobody listens to
        // The two draws in a stated order: the order a call's arguments are
        // evaluated in is the compiler's.
        const unsigned long long low = rng() & 0xffffffffffffull;
        const unsigned high = static_cast<unsigned>(rng());
        // The id takes 36 characters and the terminating null: 8 + 4 + 4 + 4 + 12 digits and four
        // hyphens.
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", high, low);
        l.words = std::string("event ") + id + " " + id;
      }
      // Up to five integer arguments. None at all comes up in three of eight events: 1/4 directly,
      // and 3/4 * 1/6 from the second draw.
      const std::size_t n = rng() % 4 == 0 ? 0 : rng() % 6;
      for (std::size_t k = 0; k < n; ++k) l.words += " " + std::to_string(drawInteger(rng));
    }
    s.stimuli.push_back(l);
  }
  return s;
}

// Candidates to try in place of a stimulus: an event without its arguments, or a set with a plain
// value of the item's type. A candidate can equal the stimulus it came from, as "set 7 0" does for
// an integer. Other words, or an id not among `items`, give an empty list.
std::vector<std::string> ScenarioSpace::simplerWords(const GeneratedStimulus& stimulus) const {
  // The words up to the end of the `count`-th one: what names the item or
  // the event.
  const std::string& words = stimulus.words;
  const auto head = [&words](int count) {
    std::size_t end = 0;
    // From the second word on the search starts one past the blank just found. Running out of
    // words leaves npos, and substr then returns the whole text, as for head(2) of "set 7".
    for (int i = 0; i < count && end != std::string::npos; ++i) end = words.find(' ', end + (i != 0));
    return words.substr(0, end);
  };
  if (words.compare(0, 6, "event ") == 0) return {head(3)};
  std::uint32_t id = 0;
  if (words.compare(0, 4, "set ") != 0 || !parseUint32(head(2).substr(4), &id)) return {};
  const auto item = std::find_if(items.begin(), items.end(), [id](const auto& i) { return i.first == id; });
  if (item == items.end()) return {};
  const std::string set = head(2);
  switch (item->second) {
    case ItemType::kInteger: return {set + " 0", set + " 1"};
    case ItemType::kBoolean: return {set + " false"};
    case ItemType::kText: return {set + " \"\""};
    default: return {set};  // an empty list
  }
}

}  // namespace host
}  // namespace vrx
