// Runs one model folder the way a host would, printing a deterministic trace:
// loads the plugins model.cfg names, builds the catalog and the services,
// enters the stages (Initialized, Prepared, Loaded, Running, with the stage
// providers' stages inserted where they say), creates and runs every
// runnable, plays the scenario in virtual time, then stops and releases
// everything in reverse order.
//
// Exit codes of run() and check():
//   0 success, 2 bad model folder or model file, 3 plugin missing or refused,
//   4 failure while running (a datapool file that did not load, host memory),
//   5 a C++ exception escaped a plugin call, 6 a plugin crashed (fatal signal;
//   reported by the runner's signal handler).
#ifndef VRX_HOST_MODELRUN_H
#define VRX_HOST_MODELRUN_H

#include <cstddef>
#include <ostream>
#include <string>

namespace vrx {
namespace host {

struct RunOptions {
  std::string modelDir;
  std::string pluginDir;  // where plugin <name> finds lib<name>.so
  std::string framesDir;  // when set, published Mandelbrot frames go here as PNG files
  bool stats = false;     // figures for soak runs, on stderr
};

constexpr int kExitOk = 0;
constexpr int kExitBadModel = 2;
constexpr int kExitPlugin = 3;
constexpr int kExitRuntime = 4;
constexpr int kExitPluginThrew = 5;
constexpr int kExitPluginCrashed = 6;

// "plugin relay, in run, at t=100" for the plugin call running on this
// thread ("no plugin call" when none is). Used by the runner's fatal-signal
// and terminate handlers; reads only what the running model has loaded.
std::string describeRunningPluginCall();
// The same into `out` (always terminated) without allocating, for a signal
// handler. Names from a plugin path are shown with control characters as '?'.
void describeRunningPluginCall(char* out, std::size_t size);

// Trace of a full run to `trace`; on failure one line in `error`.
int runModel(const RunOptions& options, std::ostream& trace, std::string* error);
// Lists plugins, versions, exports and catalog entries without creating any
// component. Problems are listed in the output; `error` gets the first one.
int checkModel(const RunOptions& options, std::ostream& out, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
