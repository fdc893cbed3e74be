#include "vrx/host/PluginSet.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "vrx/host/ModelText.h"
#include "vrx/host/PluginCall.h"

namespace vrx {
namespace host {

namespace {

// The live set whose plugins failure reports name. Written on the main task
// when a set is made or goes; read by failure reports, also from a signal
// handler, which is why it is a plain pointer.
const PluginSet* g_reporting = nullptr;

bool regularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool findPlugin(const std::string& name, const std::string& modelDir, const std::vector<std::string>& searchPath,
                std::string* path, std::string* error) {
  const bool isPath = name.find('/') != std::string::npos ||
                      (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0);
  if (isPath) {
    *path = name[0] == '/' ? name : modelDir + "/" + name;
    return true;
  }
  std::string looked;
  for (const std::string& folder : searchPath) {
    const std::string candidate = folder + "/lib" + name + ".so";
    if (regularFile(candidate)) {
      *path = candidate;
      return true;
    }
    looked += (looked.empty() ? "" : ", ") + lineSafe(folder);
  }
  *error = "plugin " + echo(name) + " not found: no lib" + lineSafe(name) + ".so in " +
           (looked.empty() ? std::string("an empty plugin search path") : looked);
  return false;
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
  const auto range = m_plugins.back().library->extendCatalog(&m_catalog);
  m_plugins.back().firstEntry = range.first;
  m_plugins.back().endEntry = range.second;
  return true;
}

void PluginSet::unloadAll() {
  while (!m_plugins.empty()) m_plugins.pop_back();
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

std::string describePluginCall(const std::string& phase, const void* code, const std::string& named) {
  std::string plugin = named.empty() ? std::string() : baseNameOf(named);
  if (plugin.empty() && g_reporting != nullptr) plugin = g_reporting->pluginOfCode(code);
  Dl_info info;
  if (plugin.empty() && code != nullptr && dladdr(code, &info) != 0 && info.dli_fname != nullptr)
    plugin = baseNameOf(info.dli_fname);
  if (plugin.empty()) plugin = "(unknown)";
  return "plugin " + lineSafe(plugin) + ", in " + phase + ", at t=" + std::to_string(PluginCall::time());
}

std::string describeRunningPluginCall() {
  const PluginCall* call = PluginCall::current();
  if (call == nullptr) return "no plugin call";
  return describePluginCall(call->phase(), call->code(), call->plugin() != nullptr ? call->plugin() : "");
}

void describeRunningPluginCall(char* out, std::size_t size) {
  if (size == 0) return;
  std::size_t at = 0;
  auto put = [&](const char* text) {
    for (; text != nullptr && *text != '\0' && at + 1 < size; ++text)
      out[at++] = (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7F) ? '?' : *text;
  };
  const PluginCall* call = PluginCall::current();
  if (call == nullptr) {
    put("no plugin call");
    out[at] = '\0';
    return;
  }
  const char* name = "(unknown)";
  Dl_info info;
  if (call->plugin() != nullptr) {
    name = call->plugin();
    for (const char* p = name; *p != '\0'; ++p)
      if (*p == '/') name = p + 1;
  } else if (g_reporting != nullptr && call->code() != nullptr && dladdr(call->code(), &info) != 0) {
    for (const PluginSet::Loaded& p : g_reporting->plugins())
      if (p.base == info.dli_fbase) name = p.name.c_str();
  }
  char digits[24];
  std::size_t n = 0;
  std::uint64_t t = PluginCall::time();
  do {
    digits[n++] = static_cast<char>('0' + t % 10);
    t /= 10;
  } while (t != 0 && n < sizeof digits);
  char time[24];
  for (std::size_t i = 0; i < n; ++i) time[i] = digits[n - 1 - i];
  time[n] = '\0';
  put("plugin ");
  put(name);
  put(", in ");
  put(call->phase());
  put(", at t=");
  put(time);
  out[at] = '\0';
}

}  // namespace host
}  // namespace vrx
