// What a generated scenario may say for one model, and the values it says
// it with: the items a scenario can set (integers, booleans, texts, integer
// lists), the events the model's plugins listen to, its duration and the
// times something happened in its own run; the special integers and texts
// and the shapes of lists both generators draw from; and the scenario text
// they write. The explorer (vrx-runner --explore) draws whole scenarios from
// a seed (draw); the fixture's property tests (vrx/testing/Scenarios.h)
// build RapidCheck generators over the same tables, so both aim at the same
// edges and write the same scenario.cfg.
//
// Plain data, filled once and then only read: any thread may read a space,
// one thread at a time fills it.
#ifndef VRX_HOST_SCENARIOSPACE_H
#define VRX_HOST_SCENARIOSPACE_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vrx/host/ModelFiles.h"

namespace vrx {
namespace host {

struct ModelFolder;

// One generated stimulus: its time and the scenario words after "at <t> ".
struct GeneratedStimulus {
  std::uint64_t time = 1;
  std::string words;  // "set 0 42", "event G E 1 2"
};

struct GeneratedScenario {
  std::uint64_t duration = 1000;
  std::vector<GeneratedStimulus> stimuli;
  // As a scenario.cfg: the duration, then the stimuli in time order (ties in
  // their order here), which parseScenario reads back as the same stimuli.
  std::string text() const;
};
std::ostream& operator<<(std::ostream& out, const GeneratedScenario& scenario);  // its text

struct ScenarioSpace {
  // The tables the values come from. Integers: 0 and +-1 first (what a
  // failing value shrinks to), then the 32-bit extremes and their
  // neighbours, then small and byte-sized edges. Texts: the empty one first,
  // then blanks, escapes, controls, non-ASCII, a bidirectional override and
  // bytes that are not UTF-8. Lists: empty, one element, short, long.
  static const std::vector<std::int32_t>& specialIntegers();
  static const std::vector<std::string>& specialTexts();
  static constexpr std::int32_t kSmallIntegers = 10;  // small ones lie in [-10, 10]
  static constexpr std::size_t kShortListMost = 7;
  static constexpr std::size_t kLongListLeast = 500, kLongListMost = 1999;
  // Besides the special texts, runs of 'x': one of kLongText bytes, and
  // one of 1 to kMostRunText.
  static constexpr std::size_t kLongText = 4096, kMostRunText = 200;
  static constexpr std::size_t kMaxDrawnStimuli = 12;

  // Whether a scenario can set an item of `type` (a datapool::ItemType).
  static bool settable(int type);

  // The model folder's settable items and duration (its scenario's, 1000
  // without one), and of the events its plugins listened to in its own run
  // those a scenario can name (both names of the identifier form).
  static ScenarioSpace of(const ModelFolder& model, const EventNames& listened);
  // Adds the virtual times of a trace's text lines ("t=<n> ...") to `times`,
  // read line by line: the trace may be large.
  void learnTimes(std::istream& trace);

  // A scenario of 1 to kMaxDrawnStimuli stimuli, each at a time near one of
  // `times` or anywhere, a set of an item (a value for its type) or an event
  // (mostly a listened one, else one nobody listens to) with up to 5
  // integers. The same `rng` state gives the same scenario.
  GeneratedScenario draw(std::mt19937_64& rng) const;
  // The words of a value for an item of `type`, drawn from the tables; empty
  // for an empty list.
  static std::string drawValue(int type, std::mt19937_64& rng);
  static std::int32_t drawInteger(std::mt19937_64& rng);
  // Simpler words for `stimulus`, simplest first: its item with the
  // simplest value of the item's type (an integer's 0 and 1, false, the
  // empty text, the empty list), its event without integers. None for words
  // of another form or an item not in `items`.
  std::vector<std::string> simplerWords(const GeneratedStimulus& stimulus) const;

  std::uint64_t duration = 1000;
  std::vector<std::pair<std::uint32_t, int>> items;         // settable datapool items: id, datapool::ItemType
  std::vector<std::pair<std::string, std::string>> events;  // (group, event) pairs its plugins listen to
  std::vector<std::uint64_t> times;                         // ascending, each once
};

// "set <id>" and its value's words, as a stimulus writes them.
std::string setWords(std::uint32_t id, const std::string& value);

}  // namespace host
}  // namespace vrx

#endif
