// The model folder's own files.
//
// model.cfg (required) names the plugins to load, in order:
//   plugin <name>         loads lib<name>.so from the plugin folder
//   plugin <path>.so      a path relative to the model folder
//
// scenario.cfg (optional) drives the run in virtual time (milliseconds):
//   duration <t>                          how long the model runs (default 0)
//   at <t> set <id> <value>...            writes item <id> from outside
//   at <t> event <group> <event> [<int>...]   sends a global event
// Values follow the item's type as in the datapool file: an int, a bool, a
// quoted text, or the integers of an integer list.
#ifndef VRX_HOST_MODELFILES_H
#define VRX_HOST_MODELFILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace vrx {
namespace host {

constexpr std::uint64_t kMaxDuration = 1000ull * 60 * 60 * 24 * 365;  // a virtual year
constexpr std::size_t kMaxPlugins = 64;
constexpr std::size_t kMaxStimuli = 100000;

struct ModelFile {
  std::vector<std::string> plugins;
};

struct Stimulus {
  enum Kind { kSet, kEvent } kind = kSet;
  std::uint64_t time = 0;
  int line = 0;
  std::uint32_t item = 0;
  std::vector<std::string> values;  // set: the value tokens
  std::vector<bool> quoted;
  std::string group, event;         // event
  std::vector<std::int32_t> integers;
};

struct Scenario {
  std::uint64_t duration = 0;
  std::vector<Stimulus> stimuli;  // in time order, ties in file order
};

bool parseModelFile(const std::string& path, const std::string& content, ModelFile* model, std::string* error);
bool parseScenario(const std::string& path, const std::string& content, Scenario* scenario, std::string* error);

struct ItemValue;
// The value a `set` stimulus writes into an item of `type` (a datapool::ItemType).
bool scenarioValue(const Stimulus& stimulus, int type, ItemValue* value, std::string* why);

}  // namespace host
}  // namespace vrx

#endif
