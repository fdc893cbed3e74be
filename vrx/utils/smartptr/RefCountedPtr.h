// RefCountedPtr: the one-pointer holder of a counted object. Copying adds a
// reference, resetting drops one, and the holder that drops the last one
// destroys the object through its deleting destructor.
//
// The add and drop paths are chosen by overload on the object's base class:
// objects with an in-object count (CountedObject), the weak-pointer control
// block (WeakCounter) and weak-referenceable targets (WeakPtrTarget, see
// WeakPtr.h). No allocation and no lock per reference.
//
// A single holder is not synchronised; distinct holders of one object may be
// used on different threads.
#ifndef VRX_UTILS_SMARTPTR_REFCOUNTEDPTR_H
#define VRX_UTILS_SMARTPTR_REFCOUNTEDPTR_H

#include <cstddef>
#include <type_traits>

#include "vrx/core/VrxCore.h"
#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {

namespace detail {
constexpr const char* kRefCountedPtrPath = "vrx/utils/smartptr/RefCountedPtr.h";
}

// Adds one reference to an object with an in-object count. A null object is
// reported and otherwise ignored.
inline void addRef(RefCounted* c) {
  if (c == nullptr) {
    vrx_osal_assert("c != NULL", detail::kRefCountedPtrPath, 51);
    return;
  }
  c->m_counter.increment();
}

// Drops one reference; the drop that reaches zero destroys the object through
// slot 0 with the flag set (delete through the virtual destructor).
inline void release(CountedObject* c) {
  if (c == nullptr) {
    vrx_osal_assert("c != NULL", detail::kRefCountedPtrPath, 57);
    return;
  }
  if (!c->m_counter.decrement()) delete c;
}

// Default counting paths, found by argument-dependent lookup; WeakPtr.h adds
// the overloads for the control block and for weak-referenceable targets.
inline void refAdd(RefCounted* c) { addRef(c); }
inline void refDrop(CountedObject* c) { release(c); }

template <class T>
class RefCountedPtr {
 public:
  using element_type = T;

  RefCountedPtr() noexcept : m_ptr(nullptr) {}
  RefCountedPtr(std::nullptr_t) noexcept : m_ptr(nullptr) {}  // NOLINT: empty holder
  RefCountedPtr(T* object) : m_ptr(object) {                   // NOLINT: takes a reference
    if (m_ptr != nullptr) refAdd(m_ptr);
  }
  RefCountedPtr(const RefCountedPtr& other) : m_ptr(other.m_ptr) {
    if (m_ptr != nullptr) refAdd(m_ptr);
  }
  RefCountedPtr(RefCountedPtr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }

  // Upcast: implicit, like the pointer conversion.
  template <class U, typename std::enable_if<std::is_convertible<U*, T*>::value, int>::type = 0>
  RefCountedPtr(const RefCountedPtr<U>& other) : m_ptr(other.m_ptr) {  // NOLINT
    if (m_ptr != nullptr) refAdd(m_ptr);
  }
  // Downcast without a type check: whatever is registered under a name is
  // taken to implement it. Explicit, so that it is visible at the call site.
  template <class U, typename std::enable_if<std::is_base_of<U, T>::value &&
                                                 !std::is_same<U, T>::value,
                                             int>::type = 0>
  explicit RefCountedPtr(const RefCountedPtr<U>& other) : m_ptr(static_cast<T*>(other.m_ptr)) {
    if (m_ptr != nullptr) refAdd(m_ptr);
  }

  ~RefCountedPtr() { reset(); }

  RefCountedPtr& operator=(const RefCountedPtr& other) { return assign(other.m_ptr); }
  RefCountedPtr& operator=(RefCountedPtr&& other) noexcept {
    if (this != &other) {
      T* old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      if (old != nullptr) refDrop(old);
    }
    return *this;
  }
  RefCountedPtr& operator=(T* object) { return assign(object); }

  bool valid() const noexcept { return m_ptr != nullptr; }

  T* get() const {
    if (!valid()) vrx_osal_assert("valid()", detail::kRefCountedPtrPath, 186);
    return m_ptr;
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

  void reset() {
    T* old = m_ptr;
    m_ptr = nullptr;
    if (old != nullptr) refDrop(old);
  }

  // The raw pointer without the validity report, for comparisons and for
  // handing an object to the host without adding a reference.
  T* raw() const noexcept { return m_ptr; }

  friend bool operator==(const RefCountedPtr& a, const RefCountedPtr& b) { return a.m_ptr == b.m_ptr; }
  friend bool operator!=(const RefCountedPtr& a, const RefCountedPtr& b) { return a.m_ptr != b.m_ptr; }

 private:
  template <class U>
  friend class RefCountedPtr;

  RefCountedPtr& assign(T* object) {
    // Reference the new object first: assigning a holder its own object must
    // never pass through a zero count.
    if (object != nullptr) refAdd(object);
    T* old = m_ptr;
    m_ptr = object;
    if (old != nullptr) refDrop(old);
    return *this;
  }

  T* m_ptr;
};

static_assert(sizeof(RefCountedPtr<InterfaceBase>) == sizeof(void*), "a holder is one pointer wide");

}  // namespace vrx

#endif
