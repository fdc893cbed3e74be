// The explorer's name for how one of its runs ended, and the signature a
// shrunk scenario must fail with to count as the same failure: both from
// the run's outcome record (vrx/host/RunOutcome.h), never from the words of
// its line, so a line said otherwise is still the same failure.
//
// Plain functions; any thread.
#ifndef VRX_RUNNER_EXPLOREFAILURE_H
#define VRX_RUNNER_EXPLOREFAILURE_H

#include <string>

#include "vrx/host/FailureRecord.h"
#include "vrx/host/RunOutcome.h"

namespace vrx {
namespace runner {

struct Failure {
  std::string kind;       // empty: the run went well
  std::string signature;  // "<kind>: plugin P, in PHASE", or what the failure is about
};

// `outcome` null: the run left no outcome (killed from outside, or not
// started), which is the explorer's failure ("lost"), not the plugin's.
inline Failure classifyOutcome(const vrx::host::RunOutcome* outcome) {
  using vrx::host::FailureRecord;
  Failure f;
  if (outcome == nullptr) {
    f.kind = "lost";
    f.signature = "lost";
    return f;
  }
  if (!outcome->failed) return f;
  switch (outcome->failure.kind) {
    case FailureRecord::kNone: return f;
    case FailureRecord::kException: f.kind = "exception"; break;
    case FailureRecord::kCrash: f.kind = "crash"; break;
    case FailureRecord::kAssertion: f.kind = "assertion"; break;
    case FailureRecord::kNotCreated: f.kind = "not-created"; break;
    case FailureRecord::kEnded: f.kind = "exit"; break;
    case FailureRecord::kNoReturn: f.kind = "hang"; break;
    case FailureRecord::kMemoryLimit: f.kind = "memory"; break;
    case FailureRecord::kLeak: f.kind = "leak"; break;
    case FailureRecord::kRefused: f.kind = "refused"; break;  // the model or a generated scenario was refused: say so
    // Stopped or lost: not the plugin's failure but the explorer's.
    case FailureRecord::kStopped:
    case FailureRecord::kLost: f.kind = "lost"; break;
    default: f.kind = "failure"; break;
  }
  // The call without its time ("plugin X, in PHASE"); a failure of no call
  // by what it is about, the head of its message.
  FailureRecord where = outcome->failure;
  if (where.call == FailureRecord::kPluginCall) where.call = FailureRecord::kPluginUntimed;
  std::string about;
  if (where.call == FailureRecord::kNoCallNamed) {
    about = where.message;
    about = about.substr(0, about.find(':'));
  } else {
    where.message[0] = '\0';
    about = vrx::host::failureLine(where);
  }
  f.signature = f.kind + ": " + about;
  return f;
}

}  // namespace runner
}  // namespace vrx

#endif
