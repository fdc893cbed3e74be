#include "vrx/testing/Scenarios.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/ScenarioSpace.h"

namespace vrx {
namespace testing {

namespace {

namespace ItemType = datapool::ItemType;

// A scratch file of this process, removed when the process ends.
class ScratchFile {
 public:
  ScratchFile() {
    char pattern[] = "/tmp/vrx-scenario-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    m_path = pattern;
  }
  ~ScratchFile() { std::remove(m_path.c_str()); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

int runWith(const std::string& folder, const std::vector<std::string>& pluginPath, const std::string& scenarioFile,
            const std::string& listenersFile, std::string* trace, std::string* error) {
  host::RunOptions options;
  options.modelDir = folder;
  options.pluginPath = pluginPath;
  options.scenarioFile = scenarioFile;
  options.listenersFile = listenersFile;
  std::ostringstream out;
  const int code = host::runModel(options, out, error);
  *trace = out.str();
  return code;
}

// The space's values as RapidCheck generators: its tables, each of which
// starts with the value a failing one shrinks to.
rc::Gen<std::int32_t> genInteger() {
  constexpr std::int32_t small = host::ScenarioSpace::kSmallIntegers;
  const rc::Gen<std::int32_t> drawn = rc::gen::weightedOneOf<std::int32_t>(
      {{4, rc::gen::elementOf(host::ScenarioSpace::specialIntegers())},
       // Small numbers as a size and a sign, so that they shrink to 0 and 1
       // and to positive ones.
       {2, rc::gen::map(rc::gen::tuple(rc::gen::inRange<std::int32_t>(0, small + 1), rc::gen::arbitrary<bool>()),
                        [](const std::tuple<std::int32_t, bool>& t) {
                          return std::get<1>(t) ? -std::get<0>(t) : std::get<0>(t);
                        })},
       {1, rc::gen::arbitrary<std::int32_t>()}});
  // A table's element shrinks only to the elements before it: then, as any
  // number, towards 0 (INT32_MIN + 1 to -1 where any negative one fails).
  return rc::gen::shrink(drawn, [](std::int32_t v) { return rc::shrink::towards<std::int32_t>(v, 0); });
}

rc::Gen<std::vector<std::int32_t>> genIntegers(std::size_t least, std::size_t most) {
  return rc::gen::mapcat(rc::gen::inRange(least, most + 1),
                         [](std::size_t n) { return rc::gen::container<std::vector<std::int32_t>>(n, genInteger()); });
}

rc::Gen<std::string> genWords(int type) {
  using Space = host::ScenarioSpace;
  if (type == ItemType::kBoolean) return rc::gen::element<std::string>("false", "true");
  if (type == ItemType::kInteger) return rc::gen::map(genInteger(), [](std::int32_t v) { return std::to_string(v); });
  if (type == ItemType::kIntegerList) {
    // Empty, one element, short, long: the space's shapes, weighted as its
    // draws weigh them.
    const rc::Gen<std::vector<std::int32_t>> list = rc::gen::weightedOneOf<std::vector<std::int32_t>>(
        {{1, genIntegers(0, 0)},
         {1, genIntegers(1, 1)},
         {5, genIntegers(0, Space::kShortListMost)},
         {1, genIntegers(Space::kLongListLeast, Space::kLongListMost)}});
    return rc::gen::map(list, [](const std::vector<std::int32_t>& v) {
      std::string words;
      for (std::size_t i = 0; i < v.size(); ++i) words += (i ? " " : "") + std::to_string(v[i]);
      return words;
    });
  }
  // Texts: the space's special ones, the empty one first (what a failing
  // one shrinks to), then any printable text.
  return rc::gen::map(
      rc::gen::weightedOneOf<std::string>({{3, rc::gen::elementOf(Space::specialTexts())},
                                           {1, rc::gen::container<std::string>(rc::gen::inRange<char>(32, 127))}}),
      [](const std::string& t) { return host::quoteText(t); });
}

}  // namespace

ScenarioSpace scenarioSpace(const std::string& folder, const std::vector<std::string>& pluginPath) {
  host::ModelFolder model;
  std::string error;
  if (!host::readModelFolder(folder, &model, &error)) {
    ADD_FAILURE() << error;
    return ScenarioSpace();
  }
  ScratchFile listeners;
  std::string trace;
  if (runWith(folder, pluginPath, std::string(), listeners.path(), &trace, &error) != host::kExitOk) {
    ADD_FAILURE() << folder << ": " << error;
    return ScenarioSpace::of(model, host::EventNames());
  }
  std::ifstream in(listeners.path());
  std::ostringstream content;
  content << in.rdbuf();
  host::EventNames listened;
  if (!host::parseListeners(listeners.path(), content.str(), &listened, &error)) ADD_FAILURE() << error;
  ScenarioSpace space = ScenarioSpace::of(model, listened);
  std::istringstream lines(trace);
  space.learnTimes(lines);
  return space;
}

rc::Gen<GeneratedScenario> genScenario(const ScenarioSpace& space) {
  std::vector<std::pair<int, rc::Gen<GeneratedStimulus>>> kinds;  // weight, the stimulus but its time
  for (const auto& item : space.items) {
    const std::uint32_t id = item.first;
    kinds.emplace_back(3, rc::gen::map(genWords(item.second), [id](const std::string& words) {
                         return GeneratedStimulus{1, host::setWords(id, words)};
                       }));
  }
  for (const auto& e : space.events) {
    const std::string head = "event " + e.first + " " + e.second;
    kinds.emplace_back(2, rc::gen::map(rc::gen::container<std::vector<std::int32_t>>(genInteger()),
                                       [head](const std::vector<std::int32_t>& v) {
                                         std::string words = head;
                                         for (std::int32_t i : v) words += " " + std::to_string(i);
                                         return GeneratedStimulus{1, words};
                                       }));
  }
  const std::uint64_t duration = space.duration;
  if (kinds.empty()) return rc::gen::just(GeneratedScenario{duration, {}});
  // A weighted choice among however many kinds the model has: a number
  // below the weights' sum, the kind it falls on.
  int total = 0;
  for (const auto& k : kinds) total += k.first;
  const rc::Gen<GeneratedStimulus> kind = rc::gen::mapcat(rc::gen::inRange(0, total), [kinds](int pick) {
    for (const auto& k : kinds) {
      if (pick < k.first) return k.second;
      pick -= k.first;
    }
    return kinds.back().second;
  });
  const rc::Gen<GeneratedStimulus> stimulus = rc::gen::map(
      rc::gen::tuple(rc::gen::inRange<std::uint64_t>(1, std::max<std::uint64_t>(2, duration + 1)), kind),
      [](const std::tuple<std::uint64_t, GeneratedStimulus>& t) {
        GeneratedStimulus s = std::get<1>(t);
        s.time = std::get<0>(t);
        return s;
      });
  // At most 12 stimuli: the list's length is drawn at a size of at most 12,
  // each stimulus at the size the test runs at (a smaller size there would
  // keep the kind, the time and the value near their first ones).
  const rc::Gen<std::vector<GeneratedStimulus>> stimuli = rc::gen::withSize([stimulus](int size) {
    return rc::gen::resize(std::min(size, 12),
                           rc::gen::container<std::vector<GeneratedStimulus>>(rc::gen::resize(size, stimulus)));
  });
  return rc::gen::map(stimuli,
                      [duration](std::vector<GeneratedStimulus> stimuli) {
                        for (GeneratedStimulus& s : stimuli) s.time = std::min(s.time, duration);
                        return GeneratedScenario{duration, std::move(stimuli)};
                      });
}

int runScenario(const std::string& folder, const std::vector<std::string>& pluginPath,
                const GeneratedScenario& scenario, std::string* trace, std::string* error) {
  ScratchFile file;
  std::ofstream(file.path(), std::ios::binary) << scenario.text();
  return runWith(folder, pluginPath, file.path(), std::string(), trace, error);
}

}  // namespace testing
}  // namespace vrx
