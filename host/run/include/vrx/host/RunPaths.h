// The paths a run uses, made absolute once, before any plugin runs: a
// plugin that changes the working folder (chdir) then moves none of them,
// in this run or in a replay of it. A path shown to the user keeps its last
// part (the model's name in the trace, a plugin's file name), so a trace is
// the same either way.
//
// Threads: the main thread, before the run.
#ifndef VRX_HOST_RUNPATHS_H
#define VRX_HOST_RUNPATHS_H

#include <string>

#include "vrx/host/ModelRun.h"

namespace vrx {
namespace host {

// `path` taken from the working folder now ("" stays ""; a path that cannot
// be made absolute stays as it is).
std::string absolutePath(const std::string& path);

// The model folder, the plugin search path and files, --frames, --scenario
// and --listeners of `options`, each made absolute.
void makePathsAbsolute(RunOptions* options);

}  // namespace host
}  // namespace vrx

#endif
