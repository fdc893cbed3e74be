// Defines the two exported entry points of a plugin. Use once per plugin:
//
//   static void extend(vrx::Catalog* catalog) { vrx::addFactory<...>(catalog, ...); }
//   VRX_PLUGIN_ENTRY_POINTS(extend)
//
// Both exports keep no state; the host may call them in any order and more
// than once. A null catalog is ignored. Nothing else of a plugin is exported.
#ifndef VRX_PLUGIN_ENTRYPOINTS_H
#define VRX_PLUGIN_ENTRYPOINTS_H

#include "vrx/plugin/Catalog.h"
#include "vrx/plugin/Version.h"

namespace vrx {
namespace plugin {

/// The two entry points as the host finds them: their exported names and
/// their types.
constexpr const char kGetVersionSymbol[] = "vrx_plugin_getVersion";
constexpr const char kExtendCatalogSymbol[] = "vrx_plugin_extendCatalog";
using GetVersionFunction = const char* (*)();
using ExtendCatalogFunction = void (*)(Catalog* catalog);

}  // namespace plugin
}  // namespace vrx

#define VRX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

/// The entry points of the plugin being built (or linked into a test through
/// <name>_code, which is how a test reaches a plugin's catalog).
VRX_PLUGIN_EXPORT const char* vrx_plugin_getVersion();
VRX_PLUGIN_EXPORT void vrx_plugin_extendCatalog(::vrx::Catalog* catalog);

#define VRX_PLUGIN_ENTRY_POINTS(extendFunction)                                       \
  VRX_PLUGIN_EXPORT const char* vrx_plugin_getVersion() { return ::vrx::plugin::kVersionText; } \
  VRX_PLUGIN_EXPORT void vrx_plugin_extendCatalog(::vrx::Catalog* catalog) {          \
    if (catalog == nullptr) return;                                                   \
    extendFunction(catalog);                                                          \
  }

#endif
