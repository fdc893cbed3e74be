// The host core library as plugins see it: host memory, assertion reports,
// atomic counters and mutexes. Implemented by the VrxCore shared library;
// every function here may be called from any thread.
#ifndef VRX_CORE_VRXCORE_H
#define VRX_CORE_VRXCORE_H

#include <atomic>
#include <cstdint>

#define VRX_CORE_API __attribute__((visibility("default")))

extern "C" {

// Returns a block of at least `size` bytes aligned for any scalar type, or
// null when host memory is exhausted. Null is a normal outcome.
VRX_CORE_API void* vrx_mem_malloc(unsigned int size);

// Returns a block from vrx_mem_malloc. Null is accepted and ignored.
VRX_CORE_API void vrx_mem_free(void* block);

// Reports a broken precondition of the kit. The default handler prints the
// report to stderr and ends the process; tests may install one that returns.
VRX_CORE_API void vrx_osal_assert(const char* expression, const char* path, int line);
}

namespace vrx {
namespace osal {

// Reference count word embedded in every counted object. A new counter reads 0.
class VRX_CORE_API AtomicCounter {
 public:
  AtomicCounter();
  ~AtomicCounter();
  AtomicCounter(const AtomicCounter&) = delete;
  AtomicCounter& operator=(const AtomicCounter&) = delete;

  void increment();
  // False exactly when this decrement brought the count to zero; the caller
  // then owns the destruction of the counted thing.
  bool decrement();
  // Current value, for diagnostics and tests; racy by nature.
  std::int32_t value() const;

 private:
  std::atomic<std::int32_t> m_value;
};

// Non-recursive mutex; the kit locks it for single stores only.
class VRX_CORE_API UserspaceMutex {
 public:
  UserspaceMutex();
  ~UserspaceMutex();
  UserspaceMutex(const UserspaceMutex&) = delete;
  UserspaceMutex& operator=(const UserspaceMutex&) = delete;

  void lock();
  void unlock();

 private:
  // Opaque storage for the platform mutex, sized and aligned for each
  // target's pthread_mutex_t (part of the layout of every object that embeds
  // a mutex, so fixed per target: 40 bytes on x86-64, 48 on aarch64).
#if defined(__aarch64__)
  alignas(8) unsigned char m_storage[48];
#else
  alignas(8) unsigned char m_storage[40];
#endif
};

}  // namespace osal
}  // namespace vrx

#endif
