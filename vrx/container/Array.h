// Array: the kit's growable array of plain values (pointers, function
// pointers, integers), copied bit for bit. Arrays cross the host boundary
// (the catalog, lists of item identifiers), so both sides share this layout
// and growth rule; storage always comes from vrx_mem_malloc.
//
// Not synchronised: one thread at a time.
#ifndef VRX_CONTAINER_ARRAY_H
#define VRX_CONTAINER_ARRAY_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vrx/core/VrxCore.h"

namespace vrx {

namespace detail {
constexpr const char* kArrayPath = "vrx/container/Array.h";
}

// Stateless allocator over the host allocator.
template <class T>
struct Allocator {
  T* allocate(std::uint32_t n) const {
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * sizeof(T);
    if (bytes > 0xFFFFFFFFu) return nullptr;
    return static_cast<T*>(vrx_mem_malloc(static_cast<unsigned int>(bytes)));
  }
  // The slot count is accepted for symmetry and ignored.
  void deallocate(T* storage, std::uint32_t /*n*/) const { vrx_mem_free(storage); }
};

struct GrowthPolicy {
  std::uint32_t minimum = 8;

  // Smallest capacity that holds `requested` elements: doubling from the
  // current capacity or the minimum, never below the current capacity.
  // Outside the valid range the answer still covers the request instead of
  // looping: a zero start doubles from 1, and a doubling that would pass
  // 2^32 gives the request itself (which the allocator may then refuse).
  std::uint32_t nextCapacity(std::uint32_t requested, std::uint32_t current) const {
    if (requested == 0) return 0;
    std::uint32_t value = current > minimum ? current : minimum;
    while (value < requested) {
      if (value > 0x7FFFFFFFu) return requested;
      value = value == 0 ? 1 : value * 2;
    }
    return value;
  }
};

template <class T>
class Array {
  static_assert(std::is_trivially_copyable<T>::value, "Array holds plain values");

 public:
  class Iterator {
   public:
    Iterator(T* position, const Array* array) : data(position), arrayClass(array) {}

    T& operator*() const {
      if (!(this->data < this->arrayClass->data + this->arrayClass->count))
        vrx_osal_assert("this->data < this->arrayClass->data + this->arrayClass->count",
                        detail::kArrayPath, 410);
      return *data;
    }
    Iterator& operator++() {
      ++data;
      if (!(this->data <= this->arrayClass->data + this->arrayClass->count))
        vrx_osal_assert("this->data <= this->arrayClass->data + this->arrayClass->count",
                        detail::kArrayPath, 371);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return data != other.data; }
    bool operator==(const Iterator& other) const { return data == other.data; }

    T* data;
    const Array* arrayClass;
  };

  Array() = default;
  ~Array() { allocator.deallocate(data, capacity); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // False when the storage cannot grow; the array is then unchanged. The
  // element may live in this array's own storage, which growth frees, so it
  // is copied out before the storage moves.
  bool append(const T& element) {
    // Room left in storage of at least the policy's minimum: the policy
    // would keep the capacity, so it need not be asked. Otherwise it answers
    // a larger capacity (storage below its minimum is raised to it).
    if (count < capacity && capacity >= growthPolicy.minimum) {
      std::memcpy(static_cast<void*>(data + count), &element, sizeof(T));
      ++count;
      return true;
    }
    const std::uint32_t n = growthPolicy.nextCapacity(count + 1, capacity);
    alignas(T) unsigned char copy[sizeof(T)];
    std::memcpy(copy, &element, sizeof(T));
    if (!reserve(n)) return false;
    std::memcpy(static_cast<void*>(data + count), copy, sizeof(T));
    ++count;
    return true;
  }

  // Reallocates to exactly n slots. A request below count would drop live
  // elements: it is refused (false) and the array stays as it is. The old
  // storage is released only once the new one exists.
  bool reserve(std::uint32_t n) {
    if (n == capacity) return true;
    if (n < count) return false;
    T* storage = nullptr;
    if (n > 0) {
      storage = allocator.allocate(n);
      if (storage == nullptr) return false;
      if (count > 0) std::memcpy(static_cast<void*>(storage), data, sizeof(T) * count);
    }
    allocator.deallocate(data, capacity);
    data = storage;
    capacity = n;
    return true;
  }

  Iterator begin() const { return Iterator(data, this); }
  Iterator end() const { return Iterator(data + count, this); }

  T* data = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
  Allocator<T> allocator;
  GrowthPolicy growthPolicy;
};

}  // namespace vrx

#endif
