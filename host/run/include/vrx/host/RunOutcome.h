// How a runner process ended, for whoever started it: the exit code and, for
// a failure, its record (vrx/host/FailureRecord.h) with the crash's plugin
// frames as the lines under it show them. The runner writes it as one JSON
// object on the descriptor --outcome-fd names, when the run has ended (the
// supervisor; the process itself with --in-process); the explorer and the
// viewer's trial hand such a descriptor to each runner they start and read
// the object back, so that neither reads the stderr line to learn what
// happened. docs/runner.md gives the object's members.
//
// Threads: plain values and functions; any thread.
#ifndef VRX_HOST_RUNOUTCOME_H
#define VRX_HOST_RUNOUTCOME_H

#include <string>
#include <vector>

#include "vrx/host/FailureRecord.h"

namespace vrx {
namespace host {

struct RunOutcome {
  int exitCode = 0;
  bool failed = false;    // `failure` holds the run's failure
  FailureRecord failure;  // its kind kNone when the run went well
  std::vector<std::string> frames;
};

// The object, on one line, without its newline.
std::string outcomeJson(const RunOutcome& outcome);
// The object back; false (with `why`) for one that is not an outcome.
bool parseOutcome(const std::string& json, RunOutcome* outcome, std::string* why);
// The object and a newline to `fd` (nothing for a negative one); false when
// it could not all be written.
bool writeOutcome(int fd, const RunOutcome& outcome);
// The object a runner wrote to the file at `path`; false when there is none
// (the runner was killed from outside, or did not start).
bool readOutcomeFile(const std::string& path, RunOutcome* outcome);
// A new file at `path` for a started runner's outcome: a descriptor above
// the one it is handed over as (ChildProcess.h), close-on-exec, or -1.
int createOutcomeFile(const std::string& path);

}  // namespace host
}  // namespace vrx

#endif
