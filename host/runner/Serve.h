// --serve [ADDR:]PORT in the two programs built from the one runner code:
// vrx-runner-live links the viewer and serves the model itself (ServeLive.cpp);
// vrx-runner links no viewer, so a batch run loads none of its HTTP and TLS
// libraries, and hands the whole command line over to vrx-runner-live
// beside it (ServeHandOver.cpp). Both are called on the main thread.
#pragma once

#include <string>

#include "CommandLine.h"

namespace vrx::runner {

// What handOverServing returns when this program serves the model itself.
constexpr int kServeHere = -2;

// vrx-runner: replaces this process with the live runner given the same
// arguments, and returns only when that failed (its exit code, *error set).
// vrx-runner-live, or a runner built without the viewer: kServeHere at once.
int handOverServing(char** argv, std::string* error);

// Runs the live session the command line asks for, in the supervised child:
// the viewer's exit code, *error set on a failure. A runner built without
// the viewer refuses (kExitUsage).
int serveModel(const CommandLine& line, std::string* error);

}  // namespace vrx::runner
