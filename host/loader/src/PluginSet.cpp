#include "vrx/host/PluginSet.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>

#include "vrx/host/FileRead.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/CallRecord.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/StackWalk.h"

namespace vrx {
namespace host {

namespace {

// The live set whose plugins failure reports name. Written on the main task
// when a set is made or goes; read by failure reports, also from a signal
// handler, which is why it is a plain pointer.
const PluginSet* g_reporting = nullptr;

// Something other than a folder stands there: a file, or a FIFO or device
// that opening refuses with its own line.
bool presentNotFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

bool findPlugin(const std::string& name, const std::string& modelDir, const std::vector<std::string>& searchPath,
                std::string* path, std::string* error) {
  if (namesPluginFile(name)) {
    *path = pathInFolder(modelDir, name);
    return true;
  }
  std::string looked;
  for (const std::string& folder : searchPath) {
    const std::string candidate = folder + "/lib" + name + ".so";
    if (presentNotFolder(candidate)) {
      *path = candidate;
      return true;
    }
    looked += (looked.empty() ? "" : ", ") + lineSafe(folder);
  }
  *error = "plugin " + echo(name) + " not found: no lib" + lineSafe(name) + ".so in " +
           (looked.empty() ? std::string("an empty plugin search path") : looked);
  return false;
}

std::string catalogRefusal(const std::string& name, const Catalog& catalog, std::uint32_t first, std::uint32_t end) {
  // Every entry is a trace line and a listing line.
  if (end - first > kMaxCatalogEntries)
    return "plugin " + echo(name) + ": " + std::to_string(end - first) + " catalog entries, at most " +
           std::to_string(kMaxCatalogEntries);
  for (std::uint32_t i = first; i < end; ++i) {
    if (catalog.data[i].factory != nullptr) continue;
    const char* interface = catalog.data[i].interfaceName;
    return "plugin " + echo(name) + ": catalog entry " + std::to_string(i - first) + " (" +
           (interface != nullptr && *interface != '\0' ? lineSafe(interface) : std::string("no name")) +
           ") has no factory";
  }
  return std::string();
}

void notePluginLoaded(const void* base, const std::string& name, const std::string& path) {
  CallRecord* record = publishedCalls();
  if (record == nullptr || base == nullptr) return;
  const std::uint32_t slot = record->pluginCount.load();
  if (slot >= CallRecord::kMaxPlugins) return;
  struct Find {
    std::uintptr_t base, end = 0;
  } find{reinterpret_cast<std::uintptr_t>(base)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        Find* f = static_cast<Find*>(data);
        if (info->dlpi_addr != f->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD)
            f->end = std::max<std::uintptr_t>(f->end, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
        return 1;
      },
      &find);
  CallRecord::Plugin& plugin = record->plugins[slot];
  plugin.begin = find.base;
  plugin.end = find.end != 0 ? find.end : find.base + 1;
  std::snprintf(plugin.name, sizeof plugin.name, "%s", name.c_str());
  std::snprintf(plugin.path, sizeof plugin.path, "%s", path.c_str());
  record->pluginCount.store(slot + 1);
}

PluginSet::PluginSet() { g_reporting = this; }

PluginSet::~PluginSet() {
  unloadAll();
  if (g_reporting == this) g_reporting = nullptr;
}

bool PluginSet::load(const std::string& name, const std::string& path, std::string* error) {
  std::unique_ptr<PluginLibrary> library = PluginLibrary::open(path, error);
  if (!library) return false;
  Dl_info info;
  const void* base = dladdr(reinterpret_cast<void*>(library->entryPoint()), &info) != 0 ? info.dli_fbase : nullptr;
  m_plugins.push_back(Loaded{name, std::move(library), base, m_catalog.count, m_catalog.count});
  notePluginLoaded(base, name, path);  // before its first call: a supervisor can name it
  const auto range = m_plugins.back().library->extendCatalog(&m_catalog);
  std::string refusal;
  {
    PluginCall reading("reading its catalog", nullptr, name.c_str());  // names are the plugin's memory
    refusal = catalogRefusal(name, m_catalog, range.first, range.second);
  }
  if (!refusal.empty()) {
    // Its entries taken back out of the catalog (plain values, nothing to release).
    *error = refusal;
    m_catalog.count = range.first;
    m_plugins.pop_back();
    return false;
  }
  m_plugins.back().firstEntry = range.first;
  m_plugins.back().endEntry = range.second;
  return true;
}

void PluginSet::unloadAll() {
  while (!m_plugins.empty()) m_plugins.pop_back();
}

void PluginSet::keepAllLoaded() {
  while (!m_plugins.empty()) {
    m_plugins.back().library->keepLoaded();
    m_plugins.pop_back();
  }
}

std::string PluginSet::pluginOfCode(const void* code) const {
  Dl_info info;
  if (code == nullptr || dladdr(code, &info) == 0) return std::string();
  for (const Loaded& p : m_plugins)
    if (p.base == info.dli_fbase) return p.name;
  return std::string();
}

std::string PluginSet::pluginOfFactory(FactoryFunction factory) const {
  for (const Loaded& p : m_plugins) {
    for (std::uint32_t i = p.firstEntry; i < p.endEntry && i < m_catalog.count; ++i)
      if (m_catalog.data[i].factory == factory) return p.name;
  }
  return std::string();
}

namespace {

// The plugin call into `failure`'s call fields, without allocating: the
// fatal-signal handler uses it too. The plugin is the one named directly
// (its file name), else the live set's plugin that holds `code`, else the
// file that holds it. Control characters show as '?'.
void placeInto(FailureRecord* failure, const char* phase, const void* code, const char* named, bool withTime = true) {
  auto lastPart = [](const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
      if (*p == '/') name = p + 1;
    return name;
  };
  const char* name = "(unknown)";
  Dl_info info;
  if (named != nullptr && *named != '\0') {
    name = lastPart(named);
  } else if (code != nullptr && dladdr(code, &info) != 0) {
    if (info.dli_fname != nullptr) name = lastPart(info.dli_fname);
    if (g_reporting != nullptr)
      for (const PluginSet::Loaded& p : g_reporting->plugins())
        if (p.base == info.dli_fbase) name = p.name.c_str();
  }
  failure->call = withTime ? FailureRecord::kPluginCall : FailureRecord::kPluginUntimed;
  failure->time = PluginCall::time();
  setName(failure->plugin, sizeof failure->plugin, name);
  setName(failure->phase, sizeof failure->phase, phase);
}

// "plugin NAME, in PHASE, at t=N" into `out` (always terminated), without
// allocating.
void describeInto(char* out, std::size_t size, const char* phase, const void* code, const char* named,
                  bool withTime = true) {
  FailureRecord call;
  placeInto(&call, phase, code, named, withTime);
  formatFailureLine(call, out, size);
}

// What a fault's stack says of the plugins, for a thread with no host call.
struct FaultStack {
  const void* hostBase;              // the object the host's code is linked into
  const void* pluginCode = nullptr;  // the innermost address in a live plugin
  bool outermostIsPlugin = false;    // of plugin and host code, a plugin's is the outermost
};

bool inLivePlugin(const void* base) {
  for (const PluginSet::Loaded& p : g_reporting->plugins())
    if (p.base == base) return true;
  return false;
}

bool lookAtFrame(std::uintptr_t address, bool, void* context) {
  FaultStack& f = *static_cast<FaultStack*>(context);
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(address), &info) == 0) return true;
  if (info.dli_fbase == f.hostBase) {
    f.outermostIsPlugin = false;
  } else if (inLivePlugin(info.dli_fbase)) {
    if (f.pluginCode == nullptr) f.pluginCode = reinterpret_cast<const void*>(address);
    f.outermostIsPlugin = true;
  }
  return true;
}

}  // namespace

std::string describePluginCall(const std::string& phase, const void* code, const std::string& named) {
  char line[512];
  describeInto(line, sizeof line, phase.c_str(), code, named.c_str());
  return line;
}

std::string describeRunningPluginCall() {
  char line[512];
  describeRunningPluginCall(line, sizeof line);
  return line;
}

void placeFault(FailureRecord* failure, const void* pc) {
  if (PluginCall::current() != nullptr || g_reporting == nullptr) return placeRunningCall(failure);
  // No host call on this thread: the plugin whose code faulted, or, when it
  // faulted in a library it called (the C library's raise, a copy of a wild
  // pointer), the plugin innermost on the stack. A thread whose outermost
  // code is a plugin's is one that plugin started; otherwise the host's
  // thread ran plugin code outside a call (a static destructor).
  FaultStack stack{};
  Dl_info self;
  stack.hostBase = dladdr(reinterpret_cast<const void*>(&placeFault), &self) != 0 ? self.dli_fbase : nullptr;
  walkInterruptedStack(pc, &lookAtFrame, &stack);
  if (stack.pluginCode == nullptr) return placeRunningCall(failure);
  if (stack.outermostIsPlugin) return placeInto(failure, "a thread of its own", stack.pluginCode, nullptr, false);
  placeInto(failure, "its own code, outside a host call", stack.pluginCode, nullptr);
}

void placeRunningCall(FailureRecord* failure) {
  const PluginCall* call = PluginCall::current();
  if (call == nullptr) {
    failure->call = FailureRecord::kNoPluginCall;
    return;
  }
  placeInto(failure, call->phase(), call->code(), call->plugin());
}

void placePluginCall(FailureRecord* failure, const std::string& phase, const void* code, const std::string& named) {
  placeInto(failure, phase.c_str(), code, named.c_str());
}

void describeFault(char* out, std::size_t size, const void* pc) {
  FailureRecord call;
  placeFault(&call, pc);
  formatFailureLine(call, out, size);
}

void describeRunningPluginCall(char* out, std::size_t size) {
  FailureRecord call;
  placeRunningCall(&call);
  formatFailureLine(call, out, size);
}

const void* interruptedCode(const void* signalContext) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(signalContext);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

}  // namespace host
}  // namespace vrx
