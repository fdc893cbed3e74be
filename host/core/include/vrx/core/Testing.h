// Test and host-side controls of the stand-in VrxCore: allocation accounting,
// allocation failure injection and the assertion handler. Plugins never
// include this header. All functions are thread-safe.
#ifndef VRX_CORE_TESTING_H
#define VRX_CORE_TESTING_H

#include <cstdint>

#include "vrx/core/VrxCore.h"

extern "C" {

typedef void (*vrx_assert_handler)(const char* expression, const char* path, int line);

// Installs a handler for vrx_osal_assert and returns the previous one. Null
// restores the default handler (print to stderr, then abort).
VRX_CORE_API vrx_assert_handler vrx_testing_setAssertHandler(vrx_assert_handler handler);

// Blocks and bytes currently handed out by vrx_mem_malloc and not yet freed.
VRX_CORE_API std::uint64_t vrx_testing_liveBlocks(void);
VRX_CORE_API std::uint64_t vrx_testing_liveBytes(void);
// Successful and failed vrx_mem_malloc calls since the process started.
VRX_CORE_API std::uint64_t vrx_testing_allocationCalls(void);

// Makes the n-th vrx_mem_malloc call from now fail (n = 1: the next one).
// With `andAfter` set, every call from that one on fails too. n = 0 turns
// failure injection off.
VRX_CORE_API void vrx_testing_failAllocation(std::uint64_t n, bool andAfter);
// Number of calls that failed because of injection since the last setting.
VRX_CORE_API std::uint64_t vrx_testing_injectedFailures(void);

// Called on the allocating thread each time vrx_mem_malloc answers null
// (injected or real), with the size asked for and the calling code address.
// Null removes the observer.
typedef void (*vrx_failure_observer)(unsigned size, const void* caller, void* context);
VRX_CORE_API void vrx_testing_setFailureObserver(vrx_failure_observer observer, void* context);

// The most blocks live at once since the last reset.
VRX_CORE_API std::uint64_t vrx_testing_peakLiveBlocks(void);
VRX_CORE_API void vrx_testing_resetPeak(void);

// Block tracking: while on, each new block remembers the code address that
// asked for it, so the host can tell which loaded module still holds blocks.
typedef void (*vrx_block_visitor)(void* block, unsigned size, const void* caller, void* context);
VRX_CORE_API void vrx_testing_trackBlocks(bool on);
// Visits the live blocks allocated while tracking was on (under a lock: the
// visitor must not allocate or free host blocks).
VRX_CORE_API void vrx_testing_forEachTrackedBlock(vrx_block_visitor visitor, void* context);
}

#endif
