// vrx-runner --explore: runs generated scenarios on a model folder, each in
// a runner process of its own (this same executable with --scenario), and
// shrinks every kind of failure it finds to a small scenario, written out as
// a model folder that replays it. docs/explore.md says what is generated
// and what counts as a failure.
#ifndef VRX_RUNNER_EXPLORE_H
#define VRX_RUNNER_EXPLORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vrx/host/ExitCodes.h"

namespace vrx {
namespace runner {

using vrx::host::kExitExploreFound;  // a run failed: the summary and the folders say how

struct ExploreOptions {
  std::string runner;                 // this executable
  std::vector<std::string> runArgs;   // given to every run before its own (--plugins ...)
  std::vector<std::string> replayArgs;  // the same, as the replay line shows them
  std::string modelDir;
  std::uint64_t runs = 0;
  std::uint64_t seed = 1;
  unsigned jobs = 1;
  std::string outDir = "vrx-explore";
  bool json = false;
  double watchdogSeconds = 2;  // a run's plugin call that takes longer is a hang
};

// Runs the exploration; the exit code (0, kExitExploreFound, or a usage or
// model code with one line in `error`).
int explore(const ExploreOptions& options, std::string* error);

}  // namespace runner
}  // namespace vrx

#endif
