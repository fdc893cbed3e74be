// The stack of the thread a fatal signal interrupted, walked from inside its
// handler: the interrupted code first, then the return addresses outward,
// without the handler's own frames and the signal trampoline. It uses the
// C++ runtime's unwinder, which is loaded with the program (prepareBacktrace
// makes its first, lazily bound call outside a handler), and allocates
// nothing: as safe in a signal handler as a backtrace can be. The walk ends
// at the stack's outermost frame, when `visit` says so, or after kMaxSteps
// frames (a damaged stack may lead the unwinder round in a loop).
//
// Threads: any, each on its own stack.
#ifndef VRX_HOST_STACKWALK_H
#define VRX_HOST_STACKWALK_H

#include <cstdint>

namespace vrx {
namespace host {

// Far more frames than a stack of the usual 8 MiB holds of the smallest.
constexpr std::uint64_t kMaxStackWalkSteps = std::uint64_t(1) << 20;

// Calls `visit` with each code address, innermost first: `pc` (where the
// signal came; skipped when null) with returnAddress false, then the return
// addresses of the frames around it. `visit` returns false to end the walk.
using StackVisit = bool (*)(std::uintptr_t address, bool returnAddress, void* context);
void walkInterruptedStack(const void* pc, StackVisit visit, void* context);

}  // namespace host
}  // namespace vrx

#endif
