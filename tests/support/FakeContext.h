// A factory context for plugin unit tests: answers from a table of services,
// records every name asked for and every instance offered.
#ifndef VRX_TESTS_FAKECONTEXT_H
#define VRX_TESTS_FAKECONTEXT_H

#include <map>
#include <string>
#include <vector>

#include "vrx/plugin/FactoryContext.h"

namespace vrx {
namespace test {

// One table serves both directions: what provide() or registerInstance() stores under a name, a
// later resolveInterface() returns.
class FakeContext : public FactoryContext {
 public:
  RefCountedPtr<InterfaceBase> resolveInterface(const char* name, const RefCountedPtr<FactoryContext>&,
                                                bool required) override {
    resolved.push_back(name);
    // One optional lookup turns this false for good; with no lookups it stays true.
    allRequired = allRequired && required;
    auto it = services.find(name);
    // An unknown name gives an empty pointer even when `required` is true, and adds no entry to
    // the table.
    return it == services.end() ? RefCountedPtr<InterfaceBase>() : it->second;
  }
  bool registerInstance(const char* name, const RefCountedPtr<InterfaceBase>& instance) override {
    registered.push_back(name);
    // Kept in step with `registered`: entry i of both describes the same call.
    registeredEmpty.push_back(!instance.valid());
    // An empty instance is recorded but does not displace a service already stored under that
    // name.
    if (instance.valid()) services[name] = instance;
    return true;
  }
  using FactoryContext::registerInstance;

  template <class T>
  void provide(const RefCountedPtr<T>& service) {
    services[T::catalogName()] = RefCountedPtr<InterfaceBase>(service);
  }
  int count() const { return m_counter.value(); }

  std::map<std::string, RefCountedPtr<InterfaceBase>> services;
  std::vector<std::string> resolved;
  std::vector<std::string> registered;
  std::vector<bool> registeredEmpty;
  bool allRequired = true;
};

}  // namespace test
}  // namespace vrx

#endif
