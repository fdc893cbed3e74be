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

using FactoryFunction = RefCountedPtr<InterfaceBase> (*)(const RefCountedPtr<FactoryContext>& context);

struct CatalogEntry {
  const char* interfaceName;
  FactoryFunction factory;
};

using Catalog = Array<CatalogEntry>;

// Appends {T::catalogName(), factory}; false when the catalog cannot grow.
template <class T>
bool addFactory(Catalog* catalog, FactoryFunction factory) {
  const CatalogEntry entry = {T::catalogName(), factory};
  return catalog->append(entry);
}

}  // namespace vrx

#endif
