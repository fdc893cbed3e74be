// Stand-in host core library. Every block carries a small header with its
// size and caller; which blocks are live is kept beside them, in a sharded
// set of addresses, so that freeing a block twice (or one that never came
// from here) is found without reading memory that is no longer ours.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "vrx/core/Testing.h"
#include "vrx/core/VrxCore.h"

namespace {

// A multiple of 16 bytes keeps the payload aligned for any scalar type.
// prev/next link the tracked blocks; caller is the allocating code address.
struct alignas(16) BlockHeader {
  std::uint64_t size;
  std::uint64_t magic;
  const void* caller;
  BlockHeader* prev;
  BlockHeader* next;
  std::uint64_t tracked;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "payload alignment");
constexpr std::uint64_t kLiveMagic = 0x56525843'4f52454bULL;
constexpr std::uint64_t kFreedMagic = 0x66726565'64626c6bULL;

std::atomic<std::uint64_t> g_liveBlocks{0};
std::atomic<std::uint64_t> g_liveBytes{0};
std::atomic<std::uint64_t> g_calls{0};
// Call number (1-based, counted from the last setting) that fails; 0 = off.
std::atomic<std::uint64_t> g_failAt{0};
std::atomic<bool> g_failAfter{false};
std::atomic<std::uint64_t> g_callsSinceSetting{0};
std::atomic<std::uint64_t> g_injected{0};
std::atomic<std::uint64_t> g_peakBlocks{0};

std::atomic<bool> g_tracking{false};
std::mutex g_trackMutex;
BlockHeader* g_tracked = nullptr;  // list head, under g_trackMutex

void notePeak(std::uint64_t live) {
  std::uint64_t peak = g_peakBlocks.load(std::memory_order_relaxed);
  while (live > peak && !g_peakBlocks.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void defaultAssert(const char* expression, const char* path, int line) {
  std::fprintf(stderr, "vrx assertion failed: %s at %s:%d\n", expression ? expression : "?",
               path ? path : "?", line);
  std::fflush(stderr);
  std::abort();
}

std::atomic<vrx_assert_handler> g_assertHandler{&defaultAssert};

// Failed allocations are rare: a mutex keeps observer and context together.
std::mutex g_failureMutex;
vrx_failure_observer g_failureObserver = nullptr;
void* g_failureContext = nullptr;

bool injectFailure() {
  const std::uint64_t failAt = g_failAt.load(std::memory_order_acquire);
  if (failAt == 0) return false;
  const std::uint64_t n = g_callsSinceSetting.fetch_add(1, std::memory_order_acq_rel) + 1;
  const bool fail = g_failAfter.load(std::memory_order_acquire) ? n >= failAt : n == failAt;
  if (fail) g_injected.fetch_add(1, std::memory_order_relaxed);
  return fail;
}

// The live blocks' addresses, in shards so that threads allocating at once
// rarely meet; each shard an open-addressing table (no allocation per
// block), twice as large as what it holds at least. Every shard's table is
// made with the first block, with room for what a model usually keeps live,
// so that the heap does not move with how addresses happen to fall on the
// shards (a shard first met in a later run would add its table then). Never
// destroyed: a detached thread may free a block while the process exits.
constexpr std::size_t kShards = 16;
constexpr std::size_t kShardRoom = 512;  // slots, a power of two: 4 KiB a shard
const void* const kEmpty = nullptr;
const void* const kGone = reinterpret_cast<const void*>(1);  // a freed block's slot

std::size_t slotOf(const void* block) {
  std::uint64_t x = reinterpret_cast<std::uintptr_t>(block) >> 4;  // blocks are 16-byte aligned
  x ^= x >> 31;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(x ^ (x >> 29));
}

class Shard {
 public:
  std::mutex mutex;

  // Before any insert; without memory the first insert tries again.
  void makeRoom() noexcept {
    try {
      rebuild(kShardRoom);
    } catch (const std::bad_alloc&) {
    }
  }

  // Under `mutex`. May throw std::bad_alloc when the table must grow.
  void insert(const void* block) {
    if ((m_used + 1) * 2 > m_slots.size()) {
      // Twice the size when live blocks fill a third of it; else the same
      // size again, without the slots of freed blocks.
      rebuild(m_slots.empty() ? kShardRoom : m_live * 3 >= m_slots.size() ? m_slots.size() * 2 : m_slots.size());
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = slotOf(block) & mask;; i = (i + 1) & mask) {
      if (m_slots[i] == kEmpty || m_slots[i] == kGone) {
        m_used += m_slots[i] == kEmpty;
        m_slots[i] = block;
        ++m_live;
        return;
      }
    }
  }
  // Under `mutex`: false when `block` is not live.
  bool erase(const void* block) {
    if (m_slots.empty()) return false;
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = slotOf(block) & mask; m_slots[i] != kEmpty; i = (i + 1) & mask) {
      if (m_slots[i] == block) {
        m_slots[i] = kGone;
        --m_live;
        return true;
      }
    }
    return false;
  }

 private:
  void rebuild(std::size_t size) {
    std::vector<const void*> old(size, kEmpty);
    old.swap(m_slots);
    m_used = m_live = 0;
    for (const void* block : old)
      if (block != kEmpty && block != kGone) insert(block);
  }
  std::vector<const void*> m_slots;
  std::size_t m_used = 0;  // slots not empty: live blocks and freed ones
  std::size_t m_live = 0;
};

Shard* shards() {
  static Shard* const all = [] {
    Shard* made = new Shard[kShards];
    for (std::size_t i = 0; i < kShards; ++i) made[i].makeRoom();
    return made;
  }();
  return all;
}
Shard& shardOf(const void* block) { return shards()[(slotOf(block) >> 40) % kShards]; }

pthread_mutex_t* nativeMutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}

}  // namespace

extern "C" {

void* vrx_mem_malloc(unsigned int size) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  void* raw = injectFailure() ? nullptr : std::malloc(sizeof(BlockHeader) + size);
  if (raw == nullptr) {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (g_failureObserver != nullptr) g_failureObserver(size, __builtin_return_address(0), g_failureContext);
    return nullptr;
  }
  BlockHeader* header = static_cast<BlockHeader*>(raw);
  try {
    Shard& shard = shardOf(header + 1);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.insert(header + 1);
  } catch (const std::bad_alloc&) {  // no room to note it: as if malloc had failed
    std::free(raw);
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (g_failureObserver != nullptr) g_failureObserver(size, __builtin_return_address(0), g_failureContext);
    return nullptr;
  }
  header->size = size;
  header->magic = kLiveMagic;
  header->caller = __builtin_return_address(0);
  header->prev = header->next = nullptr;
  header->tracked = 0;
  if (g_tracking.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_trackMutex);
    header->tracked = 1;
    header->next = g_tracked;
    if (g_tracked != nullptr) g_tracked->prev = header;
    g_tracked = header;
  }
  notePeak(g_liveBlocks.fetch_add(1, std::memory_order_relaxed) + 1);
  g_liveBytes.fetch_add(size, std::memory_order_relaxed);
  return header + 1;
}

void vrx_mem_free(void* block) {
  if (block == nullptr) return;
  bool live;
  {
    Shard& shard = shardOf(block);
    std::lock_guard<std::mutex> lock(shard.mutex);
    live = shard.erase(block);
  }
  if (!live) {  // freed before, or never ours: its memory is not read
    vrx_osal_assert("block from vrx_mem_malloc", "host/core/src/VrxCore.cpp", __LINE__);
    return;
  }
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  header->magic = kFreedMagic;
  if (header->tracked != 0) {
    std::lock_guard<std::mutex> lock(g_trackMutex);
    if (header->prev != nullptr) header->prev->next = header->next;
    else g_tracked = header->next;
    if (header->next != nullptr) header->next->prev = header->prev;
  }
  g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  g_liveBytes.fetch_sub(header->size, std::memory_order_relaxed);
  std::free(header);
}

void vrx_osal_assert(const char* expression, const char* path, int line) {
  g_assertHandler.load(std::memory_order_acquire)(expression, path, line);
}

vrx_assert_handler vrx_testing_setAssertHandler(vrx_assert_handler handler) {
  return g_assertHandler.exchange(handler ? handler : &defaultAssert, std::memory_order_acq_rel);
}

std::uint64_t vrx_testing_liveBlocks(void) { return g_liveBlocks.load(); }
std::uint64_t vrx_testing_liveBytes(void) { return g_liveBytes.load(); }
std::uint64_t vrx_testing_allocationCalls(void) { return g_calls.load(); }

void vrx_testing_setFailureObserver(vrx_failure_observer observer, void* context) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  g_failureObserver = observer;
  g_failureContext = context;
}

void vrx_testing_failAllocation(std::uint64_t n, bool andAfter) {
  g_failAt.store(0, std::memory_order_release);
  g_callsSinceSetting.store(0, std::memory_order_release);
  g_injected.store(0, std::memory_order_release);
  g_failAfter.store(andAfter, std::memory_order_release);
  g_failAt.store(n, std::memory_order_release);
}

std::uint64_t vrx_testing_injectedFailures(void) { return g_injected.load(); }

std::uint64_t vrx_testing_peakLiveBlocks(void) { return g_peakBlocks.load(); }
void vrx_testing_resetPeak(void) { g_peakBlocks.store(g_liveBlocks.load()); }

void vrx_testing_trackBlocks(bool on) { g_tracking.store(on, std::memory_order_release); }

void vrx_testing_forEachTrackedBlock(vrx_block_visitor visitor, void* context) {
  std::lock_guard<std::mutex> lock(g_trackMutex);
  for (BlockHeader* h = g_tracked; h != nullptr; h = h->next)
    visitor(h + 1, static_cast<unsigned>(h->size), h->caller, context);
}

}  // extern "C"

namespace vrx {
namespace osal {

static_assert(sizeof(AtomicCounter) == sizeof(std::int32_t), "counter is one word");

AtomicCounter::AtomicCounter() : m_value(0) {}
AtomicCounter::~AtomicCounter() = default;

void AtomicCounter::increment() {
  m_value.fetch_add(1, std::memory_order_relaxed);
}

bool AtomicCounter::decrement() {
  // acq_rel: the thread that sees zero must see every write made by the
  // other holders before they let go.
  return m_value.fetch_sub(1, std::memory_order_acq_rel) != 1;
}

std::int32_t AtomicCounter::value() const {
  return m_value.load(std::memory_order_acquire);
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(vrx::osal::UserspaceMutex) && alignof(pthread_mutex_t) <= 8,
              "mutex storage");

UserspaceMutex::UserspaceMutex() { pthread_mutex_init(nativeMutex(m_storage), nullptr); }
UserspaceMutex::~UserspaceMutex() { pthread_mutex_destroy(nativeMutex(m_storage)); }
void UserspaceMutex::lock() { pthread_mutex_lock(nativeMutex(m_storage)); }
void UserspaceMutex::unlock() { pthread_mutex_unlock(nativeMutex(m_storage)); }

}  // namespace osal
}  // namespace vrx
