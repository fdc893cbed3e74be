#include "vrx/host/ComponentLedger.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "vrx/core/Testing.h"
#include "vrx/host/CodePlace.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

void ComponentLedger::noteMade(InterfaceBase* object, const std::string& interface) {
  if (object == nullptr) return;
  // The block starts at the most-derived object, whatever base we were given.
  m_made[dynamic_cast<const void*>(object)] = interface;
}

namespace {

// "libleaky.so+0x11a9, made in leaky::Buffer::grow() (Leaky.cpp:31)": the
// file and offset (what addr2line takes) of the code that asked for the
// block, and its function and line where the library has debug information
// (hidden functions have no dynamic symbol). A counted object's host
// allocation is inlined into the new-expression, so that code is the
// author's, not the kit's.
std::string whereIs(const void* code, const Dl_info& info) {
  std::string file = info.dli_fname != nullptr ? info.dli_fname : "?";
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(code) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  char at[32];
  std::snprintf(at, sizeof at, "+0x%llx", static_cast<unsigned long long>(offset));
  std::string where = file.substr(file.rfind('/') + 1) + at;
  // A return address: the call is the byte before.
  const CodePlace place = describeCode(file, offset - 1);
  if (!place.function.empty())
    where += ", made in " + place.function + (place.source.empty() ? "" : " (" + place.source + ")");
  else if (info.dli_sname != nullptr)
    where += ", made in " + std::string(info.dli_sname);
  return where;
}

}  // namespace

std::vector<TrackedBlock> trackedBlocks() {
  std::vector<TrackedBlock> blocks;
  vrx_testing_forEachTrackedBlock(
      [](void* block, unsigned size, const void* caller, void* context) {
        static_cast<std::vector<TrackedBlock>*>(context)->push_back(TrackedBlock{block, size, caller});
      },
      &blocks);
  return blocks;
}

std::vector<std::string> ComponentLedger::aliveBlocks() const {
  std::vector<std::string> out;
  for (const TrackedBlock& b : trackedBlocks()) {
    auto made = m_made.find(b.block);
    Dl_info info;
    if (made != m_made.end())
      out.push_back("a " + made->second + " component");
    else if (dladdr(b.caller, &info) != 0)
      out.push_back(std::to_string(b.size) + "-byte block from " + lineSafe(whereIs(b.caller, info)));
    else
      out.push_back(std::to_string(b.size) + "-byte block");
  }
  return out;
}

std::vector<ComponentLedger::PluginReport> ComponentLedger::alive(const PluginSet& plugins) const {
  std::map<const void*, PluginReport> byBase;
  for (const PluginSet::Loaded& p : plugins.plugins()) byBase[p.base].plugin = p.name;
  for (const TrackedBlock& b : trackedBlocks()) {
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
