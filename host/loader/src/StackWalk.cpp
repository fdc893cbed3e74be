#include "vrx/host/StackWalk.h"

#include <unwind.h>

namespace vrx {
namespace host {

namespace {

// The handler's own frames, the sanitizer's around it and the trampoline
// come before the interrupted code: this many are looked through for it.
constexpr unsigned kMaxSkipped = 64;

struct Walk {
  std::uintptr_t pc;
  StackVisit visit;
  void* context;
  bool found = false;    // the interrupted code was passed: return addresses from here on
  bool stopped = false;  // `visit` ended the walk
  std::uint64_t steps = 0;
  unsigned skippedCount = 0;
  std::uintptr_t skipped[kMaxSkipped] = {};
};

// The frames looked through for `pc` as they came, when it was not among
// them (no unwind information for the trampoline): nothing is lost.
void visitSkipped(Walk& w) {
  for (unsigned i = 0; i < w.skippedCount && !w.stopped; ++i)
    w.stopped = !w.visit(w.skipped[i], true, w.context);
  w.skippedCount = 0;
}

_Unwind_Reason_Code step(_Unwind_Context* frame, void* argument) {
  Walk& w = *static_cast<Walk*>(argument);
  if (w.stopped || ++w.steps > kMaxStackWalkSteps) return _URC_END_OF_STACK;
  const std::uintptr_t ip = _Unwind_GetIP(frame);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!w.found) {
    if (ip == w.pc) {
      w.found = true;  // visited first, before the walk
      w.skippedCount = 0;
      return _URC_NO_REASON;
    }
    if (w.skippedCount < kMaxSkipped) {
      w.skipped[w.skippedCount++] = ip;
      return _URC_NO_REASON;
    }
    w.found = true;
    visitSkipped(w);
  }
  if (!w.stopped) w.stopped = !w.visit(ip, true, w.context);
  return w.stopped ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

void walkInterruptedStack(const void* pc, StackVisit visit, void* context) {
  Walk w;
  w.pc = reinterpret_cast<std::uintptr_t>(pc);
  w.visit = visit;
  w.context = context;
  if (w.pc != 0 && !visit(w.pc, false, context)) return;
  _Unwind_Backtrace(&step, &w);
  if (!w.found) visitSkipped(w);
}

}  // namespace host
}  // namespace vrx
