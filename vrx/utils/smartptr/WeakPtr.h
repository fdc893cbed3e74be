// Weak-referenceable objects. A WeakPtrTarget keeps its strong count in a
// shared control block, WeakCounter, which outlives the object and records
// whether it still exists. When the last strong reference goes, the block
// forgets the object (under its mutex) and the target's dispose hook runs.
//
// The control block is counted like any object but has no table pointer: it
// is destroyed by a direct destructor call and freed with vrx_mem_free.
//
// Threads: counts are atomic; m_object is written only under m_mutex.
#ifndef VRX_UTILS_SMARTPTR_WEAKPTR_H
#define VRX_UTILS_SMARTPTR_WEAKPTR_H

#include <cstdint>
#include <new>

#include "vrx/core/VrxCore.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {

namespace detail {
constexpr const char* kWeakPtrPath = "vrx/utils/smartptr/WeakPtr.h";
}

// Holds a mutex locked for its own lifetime.
class ScopedLock {
 public:
  explicit ScopedLock(osal::UserspaceMutex* mutex) : m_mutex(mutex), m_depth(0) {
    m_mutex->lock();
    m_depth = 1;
  }
  ~ScopedLock() {
    while (m_depth > 0) {
      --m_depth;
      m_mutex->unlock();
    }
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  osal::UserspaceMutex* m_mutex;
  std::uint32_t m_depth;
};

class WeakCounter : public RefCounted {
 public:
  // A new block for `object`, or null when host memory is exhausted. The
  // caller wraps it in a RefCountedPtr, which takes the first block reference.
  static WeakCounter* create(void* object) {
    if (object == NULL) vrx_osal_assert("object != NULL", detail::kWeakPtrPath, 89);
    void* block = vrx_mem_malloc(sizeof(WeakCounter));
    if (block == nullptr) return nullptr;
    WeakCounter* counter = new (block) WeakCounter();
    ScopedLock lock(&counter->m_mutex);
    counter->m_object = object;
    return counter;
  }

  // Drops one strong reference. False when it was the last one: the object is
  // then forgotten before the caller disposes of it.
  bool releaseStrong() {
    if (m_strongCounter.decrement()) return true;
    ScopedLock lock(&m_mutex);
    m_object = nullptr;
    return false;
  }

  // The object while it lives, null once its last strong reference went.
  void* object() {
    ScopedLock lock(&m_mutex);
    return m_object;
  }

  osal::AtomicCounter m_strongCounter;
  osal::UserspaceMutex m_mutex;
  void* m_object = nullptr;

 private:
  WeakCounter() = default;
  ~WeakCounter() = default;
  friend void refDrop(WeakCounter* c);
};

// The block's own count: the last holder ends it without a virtual call.
inline void refDrop(WeakCounter* c) {
  if (!c->m_counter.decrement()) {
    c->~WeakCounter();
    vrx_mem_free(c);
  }
}

// Base of a weak-referenceable class T. T supplies `void dispose()`, run once
// when the last strong reference goes. The derived constructor passes the
// whole object, so the block records T and not this base part.
template <class T>
class WeakPtrTarget {
 public:
  // Host memory running out leaves the target without a block. That is not a
  // broken precondition but a normal outcome (the default handler would end
  // the process on it), so it is not reported: the maker checks
  // m_weakCounter.valid() and discards the object.
  explicit WeakPtrTarget(T* object) : m_weakCounter(WeakCounter::create(object)) {}
  ~WeakPtrTarget() { m_weakCounter.reset(); }
  WeakPtrTarget(const WeakPtrTarget&) = delete;
  WeakPtrTarget& operator=(const WeakPtrTarget&) = delete;

  RefCountedPtr<WeakCounter> m_weakCounter;
};

// The maker's check of an object it just made with new (std::nothrow): a
// target whose block could not be allocated cannot be shared, so it is
// deleted here and the answer is null, as when the object itself could not
// be allocated. `Made` is the object's own type.
template <class Made>
Made* keepIfCounted(Made* made) {
  if (made != nullptr && !made->m_weakCounter.valid()) {
    delete made;
    return nullptr;
  }
  return made;
}

// Strong counting of a target goes through its block. A target whose block
// could not be allocated has no strong count at all: holders neither count
// nor dispose of it (that could free it under another holder), so whoever
// made it must check m_weakCounter and delete it directly.
template <class T>
void refAdd(WeakPtrTarget<T>* target) {
  WeakCounter* counter = target->m_weakCounter.raw();
  if (counter != nullptr) counter->m_strongCounter.increment();
}

template <class T>
void refDrop(WeakPtrTarget<T>* target) {
  WeakCounter* counter = target->m_weakCounter.raw();
  if (counter != nullptr && !counter->releaseStrong()) static_cast<T*>(target)->dispose();
}

}  // namespace vrx

#endif
