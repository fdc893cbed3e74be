// The stand-in host's factory context over a catalog.
//
// resolveInterface(name) answers, in this order:
//   1. the instance given to registerInstance under that name, if any;
//   2. otherwise the result of the FIRST factory registered under that name
//      (catalog order, so the earliest loaded plugin wins), called with the
//      context passed in. The result is not kept: a component that wants to
//      be shared registers itself, as the thermo converter does.
// A name whose factory is already running on this thread's resolution chain
// resolves empty, so a dependency cycle ends instead of recursing.
// `required` changes nothing: a missing name is always an empty result.
//
// The host creates components that exist once per registration (every
// runnable, every stage provider) by calling each of their factories itself
// (see factoriesFor), not through resolve.
//
// Thread-safe; factories run without the lock held.
#ifndef VRX_HOST_HOSTFACTORYCONTEXT_H
#define VRX_HOST_HOSTFACTORYCONTEXT_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vrx/plugin/Catalog.h"
#include "vrx/plugin/FactoryContext.h"

namespace vrx {
namespace host {

class HostFactoryContext : public FactoryContext {
 public:
  // The catalog is owned by the host and must outlive the context.
  explicit HostFactoryContext(const Catalog* catalog) : m_catalog(catalog) {}
  ~HostFactoryContext() override = default;

  RefCountedPtr<InterfaceBase> resolveInterface(const char* name, const RefCountedPtr<FactoryContext>& context,
                                                bool required) override;
  // An empty instance is refused (false), so a later resolve can try again.
  // An instance registered again under a name replaces the earlier one,
  // which is released after the lock is let go (its destructor may resolve).
  bool registerInstance(const char* name, const RefCountedPtr<InterfaceBase>& instance) override;
  using FactoryContext::registerInstance;

  // Every factory registered under `name`, in catalog order.
  std::vector<FactoryFunction> factoriesFor(const char* name) const;
  bool hasFactory(const char* name) const;

  // Drops every registered instance (shutdown); returns how many there were.
  std::size_t clearInstances();

  // Called after each resolution: name, where the answer came from
  // ("instance", "factory", "none", "cycle"), the answer (null when empty)
  // and the factory that made it (null unless source is "factory").
  using Observer =
      std::function<void(const char* name, const char* source, InterfaceBase* object, FactoryFunction factory)>;
  // Any thread; a resolution already running keeps the observer it started with.
  void setObserver(Observer observer);

 private:
  FactoryFunction firstFactory(const char* name) const;

  const Catalog* m_catalog;
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, RefCountedPtr<InterfaceBase>>> m_instances;
  std::shared_ptr<const Observer> m_observer;  // under m_mutex; null when none
};

}  // namespace host
}  // namespace vrx

#endif
