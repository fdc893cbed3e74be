// FactoryContext: the host object handed to every factory. Components never
// create their dependencies; they ask the context by interface name. The
// context is counted; plugins hold it only through RefCountedPtr.
//
// Slots 1 to 3 and 5 are the host's own and never called by a plugin.
// Whether factories may run on several threads at once is the host's affair.
#ifndef VRX_PLUGIN_FACTORYCONTEXT_H
#define VRX_PLUGIN_FACTORYCONTEXT_H

#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {

/// The host object every factory is given: resolves services and components
/// by catalog name, and takes instances registered under a name.
class FactoryContext : public InterfaceBase {
 public:
  ~FactoryContext() override = default;

  virtual void reservedSlot1() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot2() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot3() {}  ///< Placeholder that keeps the later slots in place.
  /// The object registered or made for `name`, or an empty holder.
  virtual RefCountedPtr<InterfaceBase> resolveInterface(const char* name,
                                                        const RefCountedPtr<FactoryContext>& context,
                                                        bool required) = 0;
  virtual void reservedSlot5() {}  ///< Placeholder that keeps the later slots in place.
  /// Registers `instance` under `name`: later resolutions of the name give it
  /// (the context keeps a reference until the host releases its instances).
  virtual bool registerInstance(const char* name, const RefCountedPtr<InterfaceBase>& instance) = 0;

  /// Typed resolution by T::catalogName(). UNCHECKED DOWNCAST: the result is
  /// converted to T without a type check, on the rule that whatever is
  /// registered under a name implements it. An object of another type
  /// registered under T's name gives a holder of the wrong type, and its first
  /// use is undefined behaviour (the address-sanitizer build's vptr check
  /// reports it). The ABI fixes this name; the risk is in the registration.
  template <class T>
  RefCountedPtr<T> resolve(bool required) {
    RefCountedPtr<FactoryContext> self(this);
    RefCountedPtr<InterfaceBase> object = resolveInterface(T::catalogName(), self, required);
    return RefCountedPtr<T>(object);
  }

  template <class T>
  /// Registers `instance` under T::catalogName().
  bool registerInstance(const RefCountedPtr<T>& instance) {
    RefCountedPtr<InterfaceBase> copy(instance);
    return registerInstance(T::catalogName(), copy);
  }
};

}  // namespace vrx

#endif
