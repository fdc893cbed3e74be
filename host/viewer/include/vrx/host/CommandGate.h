// The gate of the page's commands: what a posted command is answered, and
// the bounded queue that takes the admitted ones to the main task.
//   202 queued: the command will be applied, in arrival order
//   400 a body that is no command, or a stimulus the model's items refuse
//   409 the session has ended (or a finish is queued: only quit is left), a
//       rewind past the session's time, a step past the longest recording,
//       a stimulus the recording has no room for
//   503 a stimulus before the model started, or the queue is full
// Every answer is one line. The recording's budget is what a batch run
// reads back (RecordingBudget): every stimulus answered 202 counts in it
// until a rewind drops it.
//
// Threads: admit and queueReload from any thread (the HTTP threads, the
// watch thread); started, take, takeAll and wait from the main task. One
// mutex, held only for the queue and the budget; the state is read without
// it (ViewerState has its own).
#ifndef VRX_HOST_COMMANDGATE_H
#define VRX_HOST_COMMANDGATE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "vrx/host/ViewerCommand.h"
#include "vrx/host/ViewerState.h"

namespace vrx {
namespace host {

class CommandGate {
 public:
  // `state`, which must outlive the gate, says whether the session started
  // or ended, its time and its items.
  CommandGate(const ViewerState& state, std::size_t maxPending) : m_state(state), m_maxPending(maxPending) {}

  // A posted command's HTTP status, with its one line in `answer`.
  int admit(const std::string& body, std::string* answer);
  // A reload the watch asks for; false when a finish is queued or the queue
  // is full (the page still sees the changed files).
  bool queueReload();

  // A run starts: the recording's budget is the model's own scenario, the
  // session's stimuli it replays (`replayed`) and the stimuli still queued,
  // all admitted once already.
  void started(std::size_t scenarioStimuli, std::size_t scenarioBytes, const std::vector<Stimulus>& replayed);
  // The queued commands in arrival order, up to a rewind or reload. One of
  // those is taken alone, after the stimuli before it were applied: only
  // when no stimulus is taken before it, neither in this call nor
  // (`stimuliTaken`) by the caller since it last let the run move on.
  std::vector<ViewerCommand> take(bool stimuliTaken);
  // Every queued command.
  std::vector<ViewerCommand> takeAll();
  // Returns after `timeout`, or (with `forCommands`) once a command is
  // queued.
  void wait(std::chrono::microseconds timeout, bool forCommands);

 private:
  const ViewerState& m_state;
  const std::size_t m_maxPending;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<ViewerCommand> m_pending;
  bool m_finishQueued = false;  // a finish or quit was accepted: no more stimuli
  RecordingBudget m_budget;     // what the recording may still take
};

}  // namespace host
}  // namespace vrx

#endif
