// The plugins of one host: found along a search path, loaded in order, their
// entries appended to one catalog, and for every entry, factory or code
// address the plugin it belongs to. While a set is alive its plugins are the
// ones that failure reports name (describeRunningPluginCall).
//
// Threads: the main task only, except describeRunningPluginCall.
#ifndef VRX_HOST_PLUGINSET_H
#define VRX_HOST_PLUGINSET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vrx/host/FailureRecord.h"
#include "vrx/host/PluginLibrary.h"
#include "vrx/plugin/Catalog.h"

namespace vrx {
namespace host {

// Where plugin <name> is: a name with a '/' or ending in ".so" is a path
// (relative to `modelDir` unless absolute); any other name is lib<name>.so in
// the first folder of `searchPath` that has it. False with `error` saying
// where it looked.
bool findPlugin(const std::string& name, const std::string& modelDir, const std::vector<std::string>& searchPath,
                std::string* path, std::string* error);

// Catalog entries one plugin may add (a plugin adds a handful; each is a
// trace line and a --check line).
constexpr std::uint32_t kMaxCatalogEntries = 4096;

// Why the entries [first, end) that plugin `name` just added cannot be taken:
// more than kMaxCatalogEntries, or an entry without a factory (it would be
// called when its name is resolved). Empty when they can.
std::string catalogRefusal(const std::string& name, const Catalog& catalog, std::uint32_t first, std::uint32_t end);

class PluginSet {
 public:
  struct Loaded {
    std::string name;  // as the model names it
    std::unique_ptr<PluginLibrary> library;
    const void* base;  // load address, for naming code
    std::uint32_t firstEntry, endEntry;
  };

  PluginSet();
  ~PluginSet();
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  // Loads the plugin at `path` under `name` and extends the catalog with it;
  // a plugin whose entries catalogRefusal refuses is not loaded.
  bool load(const std::string& name, const std::string& path, std::string* error);
  // Unloads every plugin, last first (everything they made must be gone).
  void unloadAll();
  // Forgets every plugin but leaves its library loaded until the process
  // ends: for when a thread a plugin started may still run its code.
  void keepAllLoaded();

  Catalog& catalog() { return m_catalog; }
  const Catalog& catalog() const { return m_catalog; }
  const std::vector<Loaded>& plugins() const { return m_plugins; }
  // The plugin whose code holds `code`, or whose catalog entry has `factory`;
  // empty when none does.
  std::string pluginOfCode(const void* code) const;
  std::string pluginOfFactory(FactoryFunction factory) const;

 private:
  Catalog m_catalog;
  std::vector<Loaded> m_plugins;
};

// "plugin relay, in run, at t=100" for the plugin call running on this
// thread ("no plugin call" when none is), naming the plugin by the live
// PluginSet that loaded it.
std::string describeRunningPluginCall();
// The same into `out` (always terminated) without allocating, for a signal
// handler. Control characters of a name are shown as '?'.
void describeRunningPluginCall(char* out, std::size_t size);
// The same for a fault at code address `pc` (a fatal signal's): when no
// host call runs on this thread but plugin code is on its stack (at `pc`, or
// further out when it faulted in a library the plugin called), the
// innermost such plugin: "plugin NAME, in a thread of its own" when a
// plugin's code is the thread's outermost (a thread the plugin started),
// else "plugin NAME, in its own code, outside a host call, at t=N". For a
// signal handler: it walks the stack and asks the dynamic linker which
// library holds each address.
void describeFault(char* out, std::size_t size, const void* pc);
// The same three into a failure record's call fields (plugin, phase, time),
// for the record a failure is reported with; placeFault and
// placeRunningCall do not allocate.
void placeFault(FailureRecord* failure, const void* pc);
void placeRunningCall(FailureRecord* failure);
void placePluginCall(FailureRecord* failure, const std::string& phase, const void* code, const std::string& named);
// The code address a fatal signal interrupted, from the handler's third
// argument (null where this machine's context is not known).
const void* interruptedCode(const void* signalContext);
// The same for a call an exception escaped from (see PluginCall.h).
std::string describePluginCall(const std::string& phase, const void* code, const std::string& named);

}  // namespace host
}  // namespace vrx

#endif
