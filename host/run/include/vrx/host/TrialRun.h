// A trial: a served session replayed as a batch run in a process of its
// own, on plugin files it has not loaded yet, before those files are taken
// into the session (the viewer's reload). The session's own process never
// loads a file that does not load, crashes or throws in the replay.
//
// The trial runs `program` (a runner) on the session's model folder with a
// scenario of the session's stimuli up to a time, its trace and errors in a
// folder of its own under $TMPDIR, removed when it ends.
//
// Threads: any thread; runTrial blocks until the trial's process ended. The
// `stop` flag may be set from any thread (or a signal handler): the trial is
// then killed.
#ifndef VRX_HOST_TRIALRUN_H
#define VRX_HOST_TRIALRUN_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelRun.h"

namespace vrx {
namespace host {

struct Trial {
  std::string program;  // the runner that runs it; empty: this process's own program
  // The session's: modelDir, pluginPath (for a plugin no file is given for),
  // allowMissing; pluginFiles are the files tried, by plugin name.
  RunOptions options;
  std::vector<Stimulus> stimuli;  // every stimulus of the session so far, the scenario's own too, in order
  std::uint64_t to = 0;           // the virtual time replayed to, in ms
  double watchdogSeconds = 5;     // the trial run's --watchdog
};

struct TrialOutcome {
  int code = kExitRuntime;  // the trial run's exit code; kExitOk when it replayed the session
  bool started = false;     // false: no trial ran, `failure` says why
  // The trial run's failure line (without the runner's prefix), empty when
  // it gave none.
  std::string failure;
};

TrialOutcome runTrial(const Trial& trial, const std::atomic<bool>& stop);

}  // namespace host
}  // namespace vrx

#endif
