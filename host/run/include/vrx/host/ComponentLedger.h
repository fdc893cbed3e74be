// The ledger of what the plugins made: the components their factories
// returned (by block, with their interface), and at shutdown, once every
// component was released and before the plugins are unloaded, the host
// blocks each plugin's code allocated that are still alive. A component
// still alive is named by its interface; any other block by its size and
// the code that asked for it.
//
// Threads: the main task only.
#ifndef VRX_HOST_COMPONENTLEDGER_H
#define VRX_HOST_COMPONENTLEDGER_H

#include <map>
#include <string>
#include <vector>

#include "vrx/host/PluginSet.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {
namespace host {

// A host block allocated while blocks were tracked and still alive.
struct TrackedBlock {
  void* block;
  unsigned size;
  const void* caller;  // the code that asked for it
};
// Every one of them, copied out of the core's list (ordinary heap: the
// core's visitor runs under its lock and may not take host blocks).
std::vector<TrackedBlock> trackedBlocks();

class ComponentLedger {
 public:
  void noteMade(InterfaceBase* object, const std::string& interface);

  struct PluginReport {
    std::string plugin;
    std::vector<std::string> components;  // interfaces still alive
    std::vector<std::string> blocks;      // "24-byte block from <where>"
  };
  // One report per loaded plugin, in load order. Blocks the host owns but
  // plugin code grew (the catalog's storage) are left out.
  std::vector<PluginReport> alive(const PluginSet& plugins) const;
  // Every tracked host block still alive, wherever its code lies (for a
  // test whose plugin code is linked in): "a <interface> component" for the
  // ones made through the context, else "24-byte block from <where>".
  std::vector<std::string> aliveBlocks() const;

 private:
  std::map<const void*, std::string> m_made;
};

}  // namespace host
}  // namespace vrx

#endif
