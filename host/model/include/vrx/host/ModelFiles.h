// The files of a model folder and their parsers. Every parser refuses a file
// as a whole, with one line "FILE:LINE: what" (see ModelText.h), and changes
// nothing on failure.
//
// model.cfg (required) names the plugins to load, in order:
//   plugin <name>         lib<name>.so from the plugin search path
//   plugin <path>.so      a path, relative to the model folder
//
// settings.cfg (optional):   text <name> = <value>   or   path <name> = <value>
//
// The datapool file (named by the "datapoolFile" path setting; DatapoolTable.h
// for its bounds):
//   <id> <type> [<value>...]      the item grammar of ItemValue.h
//
// The listeners file (written by --listeners, read by the explorer):
//   <group> <event>       the events the plugins listened to, one a line; a
//                         name that is not a plain word is a quoted text
//
// scenario.cfg (optional) drives the run in virtual time (milliseconds):
//   duration <t>                          how long the model runs (default 0)
//   at <t> set <id> <value>...            writes item <id> from outside
//   at <t> event <group> <event> [<int>...]   sends a global event
#ifndef VRX_HOST_MODELFILES_H
#define VRX_HOST_MODELFILES_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vrx/host/DatapoolTable.h"
#include "vrx/host/ItemValue.h"
#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

constexpr std::uint64_t kMaxDuration = 1000ull * 60 * 60 * 24 * 365;  // a virtual year
constexpr std::size_t kMaxPlugins = 64;
constexpr std::size_t kMaxStimuli = 100000;

struct ModelFile {
  std::vector<std::string> plugins;
};

struct SettingEntry {
  int kind;  // configuration::kSettingText or kSettingFilePath
  std::string value;
};

struct Stimulus {
  enum Kind { kSet, kEvent } kind = kSet;
  std::uint64_t time = 0;
  int line = 0;
  std::uint32_t item = 0;
  // set: the value's words as written (quoted ones in the trace's quoting),
  // read again when checked: a parsed file keeps its text, not its tokens.
  std::string words;
  ItemValue value;            // set: the value, once checked against the item's type
  std::string group, event;   // event
  std::vector<std::int32_t> integers;
};

struct Scenario {
  std::uint64_t duration = 0;
  std::vector<Stimulus> stimuli;  // in time order, ties in file order
};

bool parseModelFile(const std::string& path, const std::string& content, ModelFile* model, std::string* error);
// model.cfg as parseModelFile reads it back: the same plugins in the same
// order, whatever bytes their names hold (a name that is not a plain word
// is quoted). The comments and the layout of a parsed file are not kept.
std::string writeModelFile(const ModelFile& model);
// Whether `plugin <name>` names a file rather than lib<name>.so on the
// search path: a name with a '/' or one ending in ".so". Such a path is
// relative to the model folder unless it starts with '/'.
bool namesPluginFile(const std::string& name);
bool parseSettingsFile(const std::string& path, const std::string& content,
                       std::map<std::string, SettingEntry>* settings, std::string* error);
// With showInput false (a file outside the model folder) a refusal names the
// file and the line but echoes nothing the file says. The items in the file's
// order (DatapoolTable::parse keeps them compact).
bool parseDatapoolFile(const std::string& path, const std::string& content, std::vector<ItemDefinition>* items,
                       std::string* error, bool showInput = true);
bool parseScenario(const std::string& path, const std::string& content, Scenario* scenario, std::string* error);
// A refusal of a file that lies outside the model folder (a link, an
// absolute path) keeps the file and the line and drops what the line said:
// "FILE:LINE: not <what> line (not shown: ...)". One policy for every model
// file, so no refusal shows another file's content.
void hideOutsideInput(const std::string& path, const std::string& what, std::string* error);
// An event identifier: 8-4-4-4-12 lower-case hexadecimal groups.
bool isEventId(const std::string& text);
// A stimulus as the scenario line that parseScenario reads back as it:
// "at 100 set 12 42", "at 5 event <group> <event> 1 2".
std::string scenarioLine(const Stimulus& stimulus);

// The listeners file: what writeListeners gives, parseListeners reads back
// as the same pairs, whatever bytes the names hold.
using EventNames = std::vector<std::pair<std::string, std::string>>;
std::string writeListeners(const EventNames& listened);
bool parseListeners(const std::string& path, const std::string& content, EventNames* listened, std::string* error);

// Converts every `set` stimulus to the type of its item, once: false with
// "FILE:LINE: what" for a stimulus whose item is not defined or whose value
// does not fit it. `typeOf` gives an item's type, 0 for no such item.
using ItemTypeOf = std::function<int(datapool::ItemId id)>;
bool checkScenarioValues(const std::string& path, const ItemTypeOf& typeOf, bool haveDatapool, Scenario* scenario,
                         std::string* error);
bool checkScenarioValues(const std::string& path, const DatapoolTable& items, bool haveDatapool, Scenario* scenario,
                         std::string* error);
bool checkScenarioValues(const std::string& path, const std::vector<ItemDefinition>& items, bool haveDatapool,
                         Scenario* scenario, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
