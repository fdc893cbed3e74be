#include "vrx/host/CommandGate.h"

#include <iterator>
#include <memory>

namespace vrx {
namespace host {

int CommandGate::admit(const std::string& body, std::string* answer) {
  ViewerCommand c;
  if (!parseViewerCommand(body, &c, answer)) return 400;
  // Once finished only quitting is left (the recording stays until then).
  if (c.kind != ViewerCommand::kQuit && m_state.isFinished()) return *answer = "the session has ended", 409;
  if (c.kind == ViewerCommand::kStimulus) {
    if (!m_state.isStarted()) return *answer = "the model is still starting", 503;
    // Items are fixed once the run started.
    const std::shared_ptr<const LiveSession::Model> model = m_state.model();
    if (!makeStimulus(c.words, 1, model->items, model->hasDatapool, &c.stimulus, answer)) return 400;
  }
  // The clock only moves back by a rewind, which the page sees: a time past
  // it now is a mistake of the asker's.
  if (c.kind == ViewerCommand::kRewind && c.rewindTo > m_state.now())
    return *answer = "rewind: t=" + std::to_string(c.rewindTo) + " is past the session's time, t=" +
                     std::to_string(m_state.now()),
           409;
  // A step past the longest duration a scenario may have would make a
  // recording no batch run reads.
  if (c.kind == ViewerCommand::kStep && m_state.now() + c.stepMs > kMaxDuration)
    return *answer = "step: past the longest recording, " + std::to_string(kMaxDuration) + " ms", 409;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once a finish is queued the session's stimuli are complete: a later
    // one would be answered and never applied.
    if (m_finishQueued && c.kind != ViewerCommand::kQuit) return *answer = "the session has ended", 409;
    if (m_pending.size() >= m_maxPending) return *answer = "too many commands waiting for the model", 503;
    if (c.kind == ViewerCommand::kStimulus && !m_budget.admit(c.stimulus, answer)) return 409;
    m_pending.push_back(c);
    if (c.kind == ViewerCommand::kFinish || c.kind == ViewerCommand::kQuit) m_finishQueued = true;
  }
  m_wake.notify_all();
  *answer = "queued";
  return 202;
}

bool CommandGate::queueReload() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finishQueued || m_pending.size() >= m_maxPending) return false;
    ViewerCommand reload;
    reload.kind = ViewerCommand::kReload;
    m_pending.push_back(reload);
  }
  m_wake.notify_all();
  return true;
}

void CommandGate::started(std::size_t scenarioStimuli, std::size_t scenarioBytes,
                          const std::vector<Stimulus>& replayed) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_budget = RecordingBudget(scenarioStimuli, scenarioBytes);
  std::string full;
  for (const Stimulus& s : replayed) m_budget.admit(s, &full);  // admitted once already
  // Answered 202 before the run that ended for a restart: still to be applied.
  for (const ViewerCommand& c : m_pending)
    if (c.kind == ViewerCommand::kStimulus) m_budget.admit(c.stimulus, &full);
}

std::vector<ViewerCommand> CommandGate::take(bool stimuliTaken) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t next = 0;
  for (; next < m_pending.size(); ++next) {
    const ViewerCommand::Kind kind = m_pending[next].kind;
    if (kind == ViewerCommand::kRewind || kind == ViewerCommand::kReload) {
      if (!stimuliTaken) ++next;
      break;
    }
    stimuliTaken = stimuliTaken || kind == ViewerCommand::kStimulus;
  }
  std::vector<ViewerCommand> taken(std::make_move_iterator(m_pending.begin()),
                                   std::make_move_iterator(m_pending.begin() + static_cast<std::ptrdiff_t>(next)));
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(next));
  return taken;
}

std::vector<ViewerCommand> CommandGate::takeAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<ViewerCommand> taken;
  taken.swap(m_pending);
  return taken;
}

void CommandGate::wait(std::chrono::microseconds timeout, bool forCommands) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait_for(lock, timeout, [this, forCommands] { return forCommands && !m_pending.empty(); });
}

}  // namespace host
}  // namespace vrx
