// The host's component catalog: interface names with the factories that make
// them. The host owns and constructs the catalog; plugins only append, from
// vrx_plugin_extendCatalog. Names and factories must stay valid while the
// plugin is loaded (plugins use string literals and plain functions).
#ifndef VRX_PLUGIN_CATALOG_H
#define VRX_PLUGIN_CATALOG_H

#include "vrx/container/Array.h"
#include "vrx/plugin/FactoryContext.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {

/// Makes a component: resolves its services from `context` and returns the
/// new object, or an empty holder when a service is missing or memory ran out.
using FactoryFunction = RefCountedPtr<InterfaceBase> (*)(const RefCountedPtr<FactoryContext>& context);

/// One catalog entry: the interface a factory makes.
struct CatalogEntry {
  const char* interfaceName;  ///< The interface's catalog name; a string literal of the plugin.
  FactoryFunction factory;  ///< Never null: the host refuses a plugin with an entry without one.
};

/// The catalog the host hands to vrx_plugin_extendCatalog.
using Catalog = Array<CatalogEntry>;

/// Appends {T::catalogName(), factory}; false when the catalog cannot grow.
template <class T>
bool addFactory(Catalog* catalog, FactoryFunction factory) {
  const CatalogEntry entry = {T::catalogName(), factory};
  return catalog->append(entry);
}

}  // namespace vrx

#endif
