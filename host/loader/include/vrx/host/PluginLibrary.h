// Loads one plugin shared library and checks it before anything of it runs
// beyond vrx_plugin_getVersion: both entry points must be exported and the
// version text must equal the host's. The library stays loaded while the
// object lives; everything the plugin made must be released before that.
#ifndef VRX_HOST_PLUGINLIBRARY_H
#define VRX_HOST_PLUGINLIBRARY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vrx/plugin/Catalog.h"

namespace vrx {
namespace host {

class PluginLibrary {
 public:
  // The loaded plugin, or null with `error` set to one line naming the file.
  static std::unique_ptr<PluginLibrary> open(const std::string& path, std::string* error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return m_path; }
  const char* version() const;
  // An address inside the plugin's code (its version entry point).
  void (*entryPoint() const)() { return reinterpret_cast<void (*)()>(m_getVersion); }
  // Appends the plugin's entries; returns the indices [first, last) it added.
  std::pair<std::uint32_t, std::uint32_t> extendCatalog(Catalog* catalog) const;
  // The library stays mapped after this object goes (until the process ends).
  void keepLoaded() { m_keep = true; }

 private:
  PluginLibrary(std::string path, void* handle, const char* (*getVersion)(), void (*extend)(Catalog*));

  std::string m_path;
  void* m_handle;
  const char* (*m_getVersion)();  // plugin::GetVersionFunction
  void (*m_extendCatalog)(Catalog*);  // plugin::ExtendCatalogFunction
  bool m_keep = false;
};

}  // namespace host
}  // namespace vrx

#endif
