/*
 * Resolves an interface name to an object: a registered instance wins, otherwise the first catalog
 * factory under that name makes one, which resolveInterface hands out without registering it. A
 * mutex guards the instance list and the observer, but observers, factories and the release of
 * dropped references run after it is let go, since they may come back into resolveInterface. A
 * per-thread stack of names makes a factory that ends up asking for its own name get an empty
 * pointer instead of recursing forever.
 */
#include "vrx/host/HostFactoryContext.h"

#include "vrx/host/PluginCall.h"

#include <cstring>

namespace vrx {
namespace host {

namespace {
// Names being resolved through a factory on this thread, innermost last.
thread_local std::vector<std::string> t_resolving;
}

RefCountedPtr<InterfaceBase> HostFactoryContext::resolveInterface(const char* name,
                                                                  const RefCountedPtr<FactoryContext>& context,
                                                                  bool /*required*/) {
  if (name == nullptr) return RefCountedPtr<InterfaceBase>();
  FactoryFunction factory = nullptr;
  RefCountedPtr<InterfaceBase> found;
  std::shared_ptr<const Observer> observer;
  {
    // The shared pointer copy keeps the observer alive for this call even if setObserver swaps it
    // meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    observer = m_observer;
    for (const auto& entry : m_instances) {
      if (entry.first == name) {
        found = entry.second;
        break;
      }
    }
    if (!found.valid()) factory = firstFactory(name);
  }
  // Observers run without the lock: they may resolve again.
  if (found.valid()) {
    if (observer) (*observer)(name, "instance", found.raw(), nullptr);
    return found;
  }
  if (factory == nullptr) {
    if (observer) (*observer)(name, "none", nullptr, nullptr);
    return RefCountedPtr<InterfaceBase>();
  }
  // If factory A asks for B and B's asks for A, t_resolving holds {A, B} here and the inner
  // request for A returns empty.
  for (const std::string& inProgress : t_resolving) {
    if (inProgress == name) {
      if (observer) (*observer)(name, "cycle", nullptr, nullptr);
      return RefCountedPtr<InterfaceBase>();
    }
  }
  t_resolving.emplace_back(name);
  RefCountedPtr<InterfaceBase> made;
  {
    // Popped again however the factory ends.
    struct Pop {
      ~Pop() { t_resolving.pop_back(); }
    } pop;
    // Declared after `pop`, so destroyed first: a throwing factory is noted by the call's
    // destructor, then its name is popped.
    PluginCall call("factory", reinterpret_cast<const void*>(factory));
    made = factory(context);
  }
  if (observer) (*observer)(name, "factory", made.raw(), factory);
  return made;
}

void HostFactoryContext::setObserver(Observer observer) {
  // An empty function becomes a null pointer, which is what resolveInterface tests before calling.
  std::shared_ptr<const Observer> made = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_observer.swap(made);
}  // the old observer goes outside the lock

bool HostFactoryContext::registerInstance(const char* name, const RefCountedPtr<InterfaceBase>& instance) {
  if (name == nullptr || !instance.valid()) return false;
  RefCountedPtr<InterfaceBase> replaced;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_instances) {
      if (entry.first == name) {
        replaced = std::move(entry.second);
        entry.second = instance;
        break;
      }
    }
    // Stored instances are always valid, so an empty `replaced` means that no entry had this name;
    // each name keeps at most one entry.
    if (!replaced.valid()) m_instances.emplace_back(name, instance);
  }
  // `replaced` is released here, outside the lock: its destructor may resolve.
  return true;
}

FactoryFunction HostFactoryContext::firstFactory(const char* name) const {
  // Catalog order decides between entries of the same name; entries without a name are skipped.
  for (const CatalogEntry& entry : *m_catalog) {
    if (entry.interfaceName != nullptr && std::strcmp(entry.interfaceName, name) == 0) return entry.factory;
  }
  return nullptr;
}

std::vector<FactoryFunction> HostFactoryContext::factoriesFor(const char* name) const {
  std::vector<FactoryFunction> out;
  for (const CatalogEntry& entry : *m_catalog) {
    if (entry.interfaceName != nullptr && std::strcmp(entry.interfaceName, name) == 0) out.push_back(entry.factory);
  }
  return out;
}

bool HostFactoryContext::hasFactory(const char* name) const { return !factoriesFor(name).empty(); }

std::size_t HostFactoryContext::clearInstances() {
  std::vector<std::pair<std::string, RefCountedPtr<InterfaceBase>>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list is empty from here on, so a destructor that resolves cannot get a dropped instance
    // back.
    dropped.swap(m_instances);
  }
  // Released outside the lock: a destructor may resolve again.
  const std::size_t n = dropped.size();
  while (!dropped.empty()) dropped.pop_back();
  return n;
}

}  // namespace host
}  // namespace vrx
