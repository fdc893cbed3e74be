// The supervised run: the runner forks before it loads any plugin; the child
// loads and runs, the parent watches. However the child ends, the run ends
// with one line on stderr and a documented exit code (docs/runner.md), both
// made here from one failure record (vrx/host/FailureRecord.h), which also
// goes to options.outcomeFd:
//   - a failure the child handed over in the shared record is said with its
//     own code, whatever the child's process exited with after it;
//   - a child that ended as its run ended (success) passes its code on;
//   - a plugin that ended the process (exit, _Exit) without a failure
//     handed over: "<call>: ended the process (exit code N)",
//     kExitPluginEnded;
//   - any signal that ended it without one (SIGTRAP, SIGUSR1, a stack
//     overflow in a plugin's thread, a SIGBUS from a truncated file, a
//     crash of the dynamic loader): "<call>: crashed: <signal>",
//     kExitPluginCrashed;
//   - a run that made no step (a main-task plugin call entered from the
//     host's code or returned from, virtual time moving on, the run's end)
//     within the watchdog's budget of its own wall time (not counted: the
//     child stopped from outside, its long waits on its trace's reader or a
//     live session's clock, the parent's own gaps): the child is killed,
//     "<call>: no return after S s" (", making N further plugin calls in
//     it" when the call kept calling), "... the run stood still for S s",
//     or "... the process did not end within S s of the run's end",
//     kExitNoReturn;
//   - a run whose processes together passed the memory limit: killed,
//     "<call>: over the memory limit of N MiB", kExitRuntime.
// <call> is "plugin NAME, in PHASE, at t=N" from a settled read of the
// record the child keeps in shared memory (vrx/host/CallRecord.h), or "no
// plugin call".
//
// The child is started by the process layer (vrx/host/ChildProcess.h): a
// process group of its own, dying with its parent, and the sweeper
// (vrx/host/Sweeper.h) ends that group should the parent be killed. When
// the child ends, its group and whatever escaped the group (the parent is
// their subreaper) are killed. SIGINT, SIGTERM and SIGHUP sent to the
// parent are passed on to the child's group, whose own handlers (the
// viewer's) end it cleanly; a run still there kStopGrace later is killed:
// "[<call>: ]stopped: <signal>[; killed after 2 s]", 128 + the signal.
// Threads: call it from the runner's main thread, before any other thread
// exists.
#ifndef VRX_HOST_SUPERVISOR_H
#define VRX_HOST_SUPERVISOR_H

#include <cstdint>
#include <functional>

#include "vrx/host/ModelRun.h"

namespace vrx {
namespace host {

struct SupervisionOptions {
  double watchdogSeconds = 5;  // the run's budget between two of its steps; 0: none
  // The memory of the run's processes, looked at as often as the watchdog looks:
  // past it the child is killed, "<call>: over the memory limit of N MiB",
  // kExitRuntime. 0: none. A model of a million items takes some 56 MiB; a
  // plugin that allocates without end is stopped before it takes a good
  // part of a developer's machine.
  std::uint64_t memoryLimitMiB = 1024;
  // Where the run's outcome goes when it has ended, one JSON object
  // (vrx/host/RunOutcome.h); the child closes it first thing. -1: nowhere.
  int outcomeFd = -1;
};

// Runs `child` in a child process and returns the code to exit with: in the
// child, child's own result (the caller returns it from main as usual); in
// the parent, the code above, after printing the line the child could not.
int runSupervised(const SupervisionOptions& options, const std::function<int()>& child);

// "segmentation fault", "trace trap", ...; async-signal-safe (defined with
// the fatal-signal report, vrx/host/FatalSignal.h).
const char* signalName(int signal);

}  // namespace host
}  // namespace vrx

#endif
