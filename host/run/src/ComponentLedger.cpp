#include "vrx/host/ComponentLedger.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "vrx/core/Testing.h"
#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

void ComponentLedger::noteMade(InterfaceBase* object, const std::string& interface) {
  if (object == nullptr) return;
  // The block starts at the most-derived object, whatever base we were given.
  m_made[dynamic_cast<const void*>(object)] = interface;
}

namespace {

// "createLeaky" or "libleaky.so+0x11a9" (hidden functions have no dynamic
// symbol; the offset is what addr2line takes).
std::string whereIs(const void* code, const Dl_info& info) {
  if (info.dli_sname != nullptr) return info.dli_sname;
  const char* file = info.dli_fname != nullptr ? info.dli_fname : "?";
  for (const char* p = file; *p != '\0'; ++p)
    if (*p == '/') file = p + 1;
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(code) -
                                                reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  return std::string(file) + offset;
}

}  // namespace

std::vector<ComponentLedger::PluginReport> ComponentLedger::alive(const PluginSet& plugins) const {
  std::map<const void*, PluginReport> byBase;
  for (const PluginSet::Loaded& p : plugins.plugins()) byBase[p.base].plugin = p.name;
  // The visitor runs under the core's lock: it only collects.
  struct Block {
    void* block;
    unsigned size;
    const void* caller;
  };
  std::vector<Block> blocks;  // ordinary heap: the visitor may not take host blocks, and does not
  vrx_testing_forEachTrackedBlock(
      [](void* block, unsigned size, const void* caller, void* context) {
        static_cast<std::vector<Block>*>(context)->push_back(Block{block, size, caller});
      },
      &blocks);
  for (const Block& b : blocks) {
    if (b.block == plugins.catalog().data) continue;  // the host's catalog, grown by plugin code
    Dl_info info;
    if (dladdr(b.caller, &info) == 0) continue;
    auto report = byBase.find(info.dli_fbase);
    if (report == byBase.end() || report->second.plugin.empty()) continue;
    auto made = m_made.find(b.block);
    if (made != m_made.end()) {
      report->second.components.push_back(made->second);
    } else {
      report->second.blocks.push_back(std::to_string(b.size) + "-byte block from " + lineSafe(whereIs(b.caller, info)));
    }
  }
  std::vector<PluginReport> out;
  for (const PluginSet::Loaded& p : plugins.plugins()) out.push_back(byBase[p.base]);
  return out;
}

}  // namespace host
}  // namespace vrx
