// Delegates: an object pointer plus an adapter that calls one member function
// of that object. Host services call back into plugins through them (datapool
// change handler, event listener, dispatcher tasks). A delegate owns nothing:
// the bound object must outlive every registration of it.
//
// DelegateTask is the kit's MainTask: it runs its execute delegate on the
// main task. It is embedded in the object that posts it.
//
// No locks; a delegate may be invoked on any thread the host chooses.
#ifndef VRX_UTILS_DELEGATEGEN_H
#define VRX_UTILS_DELEGATEGEN_H

#include <cstdint>
#include <utility>

#include "vrx/core/VrxCore.h"
#include "vrx/osal/MainTask.h"

namespace vrx {

namespace detail {
constexpr const char* kDelegatePath = "vrx/utils/DelegateGen.h";

template <class M>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
  using Class = C;
  using Signature = R(A...);
};
}  // namespace detail

template <class Signature>
class Delegate;

template <class R, class... A>
class Delegate<R(A...)> {
 public:
  using Adapter = R (*)(void* context, A... args);

  Delegate() = default;

  // Calls the bound member function. A cleared delegate is reported and then
  // yields a default result instead of jumping through a null pointer.
  R invoke(A... args) const {
    if (!function) {
      vrx_osal_assert("function", detail::kDelegatePath, 71);
      return R();
    }
    // Passed on, not copied: a counted argument gains exactly one reference
    // for the call (the caller's copy into `args`).
    return function(context, std::forward<A>(args)...);
  }

  bool isSet() const { return function != nullptr; }
  void clear() {
    context = nullptr;
    function = nullptr;
  }

  // Has no meaning in this system; kept so the value has its three words.
  std::uintptr_t reserved = 0;
  void* context = nullptr;
  Adapter function = nullptr;
};

namespace detail {
template <auto Method, class C, class R, class... A>
struct Adapt {
  // Arguments arrive by value and are moved on to the member function, so a
  // counted holder carries the one reference that invoke took, no more.
  static R call(void* context, A... args) {
    if (context == nullptr) {
      vrx_osal_assert("context_ != NULL", kDelegatePath, 96);
      return R();
    }
    return (static_cast<C*>(context)->*Method)(std::forward<A>(args)...);
  }
};

template <auto Method, class Signature>
struct Binder;
template <auto Method, class R, class... A>
struct Binder<Method, R(A...)> {
  using Class = typename MemberTraits<decltype(Method)>::Class;
  static Delegate<R(A...)> bind(Class* object) {
    Delegate<R(A...)> delegate;
    delegate.context = object;
    delegate.function = &Adapt<Method, Class, R, A...>::call;
    return delegate;
  }
};
}  // namespace detail

// bind<&Class::member>(object): a delegate calling that member on object.
template <auto Method>
Delegate<typename detail::MemberTraits<decltype(Method)>::Signature> bind(
    typename detail::MemberTraits<decltype(Method)>::Class* object) {
  return detail::Binder<Method, typename detail::MemberTraits<decltype(Method)>::Signature>::bind(object);
}

class DelegateTask : public osal::MainTask {
 public:
  DelegateTask() = default;
  ~DelegateTask() override = default;

  void setExecuteDelegate(const Delegate<void()>& delegate) { m_executeDelegate = delegate; }

  void execute() override {
    if (m_executeDelegate.isSet()) m_executeDelegate.invoke();
  }
  void cancel() override {
    if (m_cancelDelegate.isSet()) m_cancelDelegate.invoke();
  }

  Delegate<void()> m_executeDelegate;
  Delegate<void()> m_cancelDelegate;
};

}  // namespace vrx

#endif
