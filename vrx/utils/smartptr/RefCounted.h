// The class chain of every counted object: RefCounted holds the reference
// count, CountedObject adds the deleting destructor in slot 0 and takes its
// memory from the host, InterfaceBase is the common base of every catalog
// interface. Host-made and plugin-made objects share this layout: table
// pointer first, the count right after it.
//
// Counting is atomic, so holders of one object may live on different threads.
#ifndef VRX_UTILS_SMARTPTR_REFCOUNTED_H
#define VRX_UTILS_SMARTPTR_REFCOUNTED_H

#include <cstddef>

#include "vrx/core/VrxCore.h"

namespace vrx {

class RefCounted {
 public:
  osal::AtomicCounter m_counter;

 protected:
  RefCounted() = default;
  ~RefCounted() = default;
};

class CountedObject : public RefCounted {
 public:
  virtual ~CountedObject() = default;

  // Host allocation. A null result makes the new-expression yield null
  // without running the constructor: that is the out-of-memory outcome every
  // factory turns into an empty result. Always inlined (an unoptimised
  // build too), so that the host sees the new-expression's function as the
  // block's maker and a leak report names the author's line.
  __attribute__((always_inline)) static void* operator new(std::size_t size) noexcept {
    if (size > 0xFFFFFFFFu) return nullptr;
    return vrx_mem_malloc(static_cast<unsigned int>(size));
  }
  static void operator delete(void* block) noexcept { vrx_mem_free(block); }

 protected:
  CountedObject() = default;
};

class InterfaceBase : public CountedObject {
 public:
  ~InterfaceBase() override = default;

 protected:
  InterfaceBase() = default;
};

}  // namespace vrx

#endif
