// Runs one model folder the way a host would, writing a deterministic trace:
// reads and checks the folder, loads the plugins model.cfg names, makes the
// services, enters the stages (Initialized, Prepared, Loaded, Running, with
// the stage providers' stages inserted where they say), creates and runs
// every runnable, plays the scenario in virtual time, then stops and
// releases everything in reverse order and checks that the plugins left
// nothing behind.
//
// Exit codes of runModel and checkModel (docs/runner.md):
//   0 success, 1 wrong command line (the runner's), 2 bad model folder or
//   model file, 3 plugin missing or refused, 4 failure while running (a
//   datapool file that did not load, host memory, a leak, a call off the
//   main task), 5 a C++ exception escaped a plugin call, 6 a plugin crashed
//   (reported by the runner's signal handler), 7 a component was not created.
#ifndef VRX_HOST_MODELRUN_H
#define VRX_HOST_MODELRUN_H

#include <ostream>
#include <string>
#include <vector>

#include "vrx/host/Trace.h"

namespace vrx {
namespace host {

struct RunOptions {
  std::string modelDir;
  std::vector<std::string> pluginPath;  // folders searched for lib<name>.so, in order
  std::string framesDir;                // when set, every image item a commit changed goes here as PNG
  TraceFormat format = TraceFormat::kText;
  bool stats = false;         // figures for soak runs, on stderr
  bool allowMissing = false;  // a component that was not created is a trace line, not a failure
  bool strict = false;        // --check: lint findings are errors (exit 3), not warnings
};

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBadModel = 2;
constexpr int kExitPlugin = 3;
constexpr int kExitRuntime = 4;
constexpr int kExitPluginThrew = 5;
constexpr int kExitPluginCrashed = 6;
constexpr int kExitNotCreated = 7;

// Trace of a full run to `trace`; on failure one line in `error`.
int runModel(const RunOptions& options, std::ostream& trace, std::string* error);
// Lists plugins, versions, exports and catalog entries without creating any
// component. Problems are listed in the output; `error` gets the first one.
int checkModel(const RunOptions& options, std::ostream& out, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
