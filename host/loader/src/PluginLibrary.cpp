#include "vrx/host/PluginLibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "vrx/host/FileRead.h"
#include "vrx/host/PluginCall.h"
#include "vrx/plugin/EntryPoints.h"
#include "vrx/plugin/Version.h"

namespace vrx {
namespace host {

PluginLibrary::PluginLibrary(std::string path, void* handle, const char* (*getVersion)(),
                             void (*extend)(Catalog*))
    : m_path(std::move(path)), m_handle(handle), m_getVersion(getVersion), m_extendCatalog(extend) {}

PluginLibrary::~PluginLibrary() {
  if (m_keep) return;
  // The plugin's static destructors and exit handlers run here (unless it
  // keeps itself loaded: then at the process's end).
  PluginCall call("unloading (static destructors)", nullptr, m_path.c_str());
  dlclose(m_handle);
}

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string& path, std::string* error) {
  // dlopen would block on a FIFO and read a device: only regular files.
  const std::string kind = specialFileKind(path);
  if (!kind.empty()) {
    *error = "plugin " + path + " cannot be loaded: it is " + kind + ", not a file";
    return nullptr;
  }
  // RTLD_LOCAL: plugins export the same two names; each must keep its own.
  void* handle = nullptr;
  {
    // dlopen is declared not to throw, but a plugin's static constructor
    // may: called through a plain function pointer, the unwinding still
    // runs this scope's cleanup and the failure is named.
    void* (*volatile openLibrary)(const char*, int) = &dlopen;
    PluginCall call("loading (static constructors)", nullptr, path.c_str());
    handle = openLibrary(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "plugin " + path + " cannot be loaded: " + (why ? why : "unknown error");
    return nullptr;
  }
  auto getVersion = reinterpret_cast<plugin::GetVersionFunction>(dlsym(handle, plugin::kGetVersionSymbol));
  auto extend = reinterpret_cast<plugin::ExtendCatalogFunction>(dlsym(handle, plugin::kExtendCatalogSymbol));
  if (getVersion == nullptr || extend == nullptr) {
    *error = "plugin " + path + " is not a plugin: it does not export " +
             (getVersion == nullptr ? plugin::kGetVersionSymbol : plugin::kExtendCatalogSymbol) +
             " (VRX_PLUGIN_ENTRY_POINTS(<your catalog function>) from vrx/plugin/EntryPoints.h defines and "
             "exports both)";
    dlclose(handle);
    return nullptr;
  }
  const char* version = nullptr;
  {
    PluginCall call("vrx_plugin_getVersion", reinterpret_cast<const void*>(getVersion));
    version = getVersion();
  }
  if (version == nullptr || std::strcmp(version, vrx::plugin::kVersionText) != 0) {
    *error = "plugin " + path + " refused: built for \"" + (version ? version : "(null)") + "\", host is \"" +
             vrx::plugin::kVersionText + "\"";
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(path, handle, getVersion, extend));
}

const char* PluginLibrary::version() const {
  PluginCall call("vrx_plugin_getVersion", reinterpret_cast<const void*>(m_getVersion));
  return m_getVersion();
}

std::pair<std::uint32_t, std::uint32_t> PluginLibrary::extendCatalog(Catalog* catalog) const {
  const std::uint32_t first = catalog->count;
  PluginCall call("vrx_plugin_extendCatalog", reinterpret_cast<const void*>(m_extendCatalog));
  m_extendCatalog(catalog);
  return {first, catalog->count};
}

}  // namespace host
}  // namespace vrx
