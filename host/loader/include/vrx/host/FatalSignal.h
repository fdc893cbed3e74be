// The report of a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
// written once for the runner and for the plugin author's test fixture:
// the handler records the stack for a supervising parent (CallRecord.h),
// makes the failure record (kind crash, the plugin call or the plugin code
// it faulted in, "crashed: <signal>", exit code 6) and hands it to the
// supervisor; with none, it writes the line itself after the prefix the
// caller gives. Then the caller's afterLine, then the end: _exit with the
// record's code (the runner), or the signal again with its default action
// (the fixture, so a test binary still dies of it).
//
// Nothing in the handler allocates; the one call that is not strictly
// async-signal-safe asks the dynamic linker which library holds an
// address. A second fatal signal while one is reported waits for the first
// to end the process.
//
// Threads: install from the main thread before plugins run; the handler runs
// on the faulting thread.
#ifndef VRX_HOST_FATALSIGNAL_H
#define VRX_HOST_FATALSIGNAL_H

namespace vrx {
namespace host {

struct FatalSignalReport {
  // What goes before the line when the process writes it itself: the
  // runner's "vrx-runner: " (null), the fixture's "[  CRASHED ] <test>: ".
  // Called in the handler: it must not allocate.
  const char* (*linePrefix)() = nullptr;
  // After the line, in the handler (the fixture names the test's frames).
  void (*afterLine)(const void* pc) = nullptr;
  bool exitWithCode = true;     // false: the signal is raised again
  bool alternateStack = false;  // a stack overflow still gets its line
};

// Installs the handler for the fatal signals, once per process (a later
// call changes the report). Binds the unwinder now, not in the handler.
void installFatalSignalReport(const FatalSignalReport& report);

// "segmentation fault", "trace trap (SIGTRAP)", ...; async-signal-safe.
const char* signalName(int signal);

}  // namespace host
}  // namespace vrx

#endif
