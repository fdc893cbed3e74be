#include "vrx/host/Viewer.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace vrx {
namespace host {

namespace {

constexpr double kStatusEveryMs = 100;                     // clock updates to the pages
constexpr double kBatchWallMs = 20;                        // the longest step, in wall ms at the speed
constexpr auto kStopPoll = std::chrono::milliseconds(50);  // how soon stop() is seen

}  // namespace

Viewer::Viewer(ViewerOptions options)
    : m_options(std::move(options)),
      m_access(m_options.address),
      m_fanout(m_options.maxClients, m_options.maxQueuedBytes),
      m_state(m_fanout),
      m_server(
          m_options, m_access, m_state, m_fanout,
          [this](const std::string& body, std::string* answer) { return command(body, answer); },
          [this] { return statusJson(m_state.now()); }),
      m_pacer([this] { return wallMs(); }) {
  m_pacer.setSpeed(m_options.speed);
  if (m_options.paused) m_pacer.pause();
}

Viewer::~Viewer() {
  m_fanout.close();
  m_server.stop();
}

double Viewer::wallMs() const {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int Viewer::command(const std::string& body, std::string* answer) {
  ViewerCommand c;
  if (!parseViewerCommand(body, &c, answer)) return 400;
  // Once finished only quitting is left (the recording stays until then).
  if (c.kind != ViewerCommand::kQuit && m_state.isFinished()) return *answer = "the session has ended", 409;
  if (c.kind == ViewerCommand::kStimulus) {
    if (!m_state.isStarted()) return *answer = "the model is still starting", 503;
    // Items are fixed once the run started.
    const LiveSession::Model& model = m_state.model();
    if (!makeStimulus(c.words, 1, model.items, model.hasDatapool, &c.stimulus, answer)) return 400;
  }
  // A step past the longest duration a scenario may have would make a
  // recording no batch run reads.
  if (c.kind == ViewerCommand::kStep && m_state.now() + c.stepMs > kMaxDuration)
    return *answer = "step: past the longest recording, " + std::to_string(kMaxDuration) + " ms", 409;
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    // Once a finish is queued the session's stimuli are complete: a later
    // one would be answered and never applied.
    if (m_finishQueued && c.kind != ViewerCommand::kQuit) return *answer = "the session has ended", 409;
    if (m_pending.size() >= m_options.maxPendingCommands)
      return *answer = "too many commands waiting for the model", 503;
    if (c.kind == ViewerCommand::kStimulus && !m_budget.admit(c.stimulus, answer)) return 409;
    m_pending.push_back(c);
    if (c.kind == ViewerCommand::kFinish || c.kind == ViewerCommand::kQuit) m_finishQueued = true;
  }
  m_wake.notify_all();
  *answer = "queued";
  return 202;
}

std::string Viewer::statusJson(std::uint64_t now) const {
  nlohmann::json lateness;
  double speed = 1;
  bool paused = false;
  std::uint64_t commands = 0;
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    lateness = {{"count", m_lateness.count()}, {"p50", m_lateness.quantile(0.5)}, {"p99", m_lateness.quantile(0.99)},
                {"max", m_lateness.max()}};
    speed = m_pacer.speed();
    paused = m_pacer.paused();
    commands = m_commands;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const nlohmann::json status = {{"kind", "status"}, {"t", now}, {"speed", speed}, {"paused", paused},
                                 {"clients", m_fanout.clients()}, {"dropped", m_fanout.dropped()},
                                 {"queuedBytes", m_fanout.queuedBytes()}, {"commands", commands},
                                 {"lateness", lateness}, {"pngEncodes", m_state.encodes()},
                                 {"peakResidentKb", usage.ru_maxrss}};
  return status.dump();
}

void Viewer::publishStatus(std::uint64_t now, double wall) {
  if (wall - m_lastStatus < kStatusEveryMs) return;
  m_lastStatus = wall;
  m_state.status(statusJson(now));
}

void Viewer::take(std::uint64_t now, std::uint64_t nextDue, std::vector<Stimulus>* stimuli) {
  // Stimuli take effect at the next whole millisecond not yet run, all of
  // one batch together.
  std::vector<ViewerCommand> commands;
  commands.swap(m_pending);
  for (const ViewerCommand& c : commands) {
    switch (c.kind) {
      case ViewerCommand::kStimulus:
        stimuli->push_back(c.stimulus);
        stimuli->back().time = now + 1;
        ++m_commands;
        break;
      case ViewerCommand::kPause: m_pacer.pause(); break;
      case ViewerCommand::kResume: m_pacer.resume(); break;
      case ViewerCommand::kSpeed: m_pacer.setSpeed(c.speed); break;
      case ViewerCommand::kStep: m_pacer.stepTo(std::max(m_pacer.allowed(), now) + c.stepMs); break;
      case ViewerCommand::kStepToNextTask:
        if (nextDue != UINT64_MAX) m_pacer.stepTo(nextDue);
        break;
      case ViewerCommand::kFinish: m_finishRequested = true; break;
      case ViewerCommand::kQuit: m_finishRequested = m_quitRequested = true; break;
    }
  }
}

bool Viewer::advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) {
  m_state.setNow(now);
  std::unique_lock<std::mutex> lock(m_commandMutex);
  for (;;) {
    // A recording ends at the longest duration a scenario may have.
    if (m_stop.load() || m_finishRequested || now >= kMaxDuration) return false;
    take(now, nextDue, stimuli);
    // A finish ends the run once the stimuli queued before it are applied:
    // every stimulus answered 202 is in the recording.
    if (m_finishRequested) {
      if (stimuli->empty()) return false;
      *until = now + 1;
      return true;
    }
    // Paused, stimuli still apply: they move the clock by the one ms they
    // need. Running, they wait for that ms like everything else: a flood of
    // commands must not run the model ahead of its speed.
    if (!stimuli->empty() && m_pacer.paused() && m_pacer.allowed() <= now) m_pacer.stepTo(now + 1);
    const double wall = wallMs();
    const std::uint64_t allowed = m_pacer.allowed();
    if (allowed > now) {
      // At most kBatchWallMs of wall time's worth of virtual time per step:
      // a run that fell behind (a slow or busy machine) catches up in short
      // steps, so the clock on the pages and the stimuli keep moving.
      const auto batch = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(m_pacer.speed() * kBatchWallMs));
      *until = std::min({allowed, kMaxDuration, now + batch});
      if (nextDue <= *until && !m_pacer.paused()) m_lateness.add(wall - m_pacer.wallAt(nextDue));
      lock.unlock();
      publishStatus(*until, wall);
      m_state.flush(wall, false);
      return true;
    }
    // Nothing allowed yet: sleep until the next task is due, a command comes
    // or the clock on the pages needs updating.
    lock.unlock();
    publishStatus(now, wall);
    m_state.flush(wall, true);
    lock.lock();
    // Stimuli already taken wait for the next ms: more commands need not
    // wake it before then.
    const std::uint64_t next = stimuli->empty() ? nextDue : std::min(nextDue, now + 1);
    const double wakeAt =
        next == UINT64_MAX ? wall + kStatusEveryMs : std::min(m_pacer.wallAt(next), wall + kStatusEveryMs);
    const double wait = std::max(0.0, std::min(wakeAt - wall, static_cast<double>(kStopPoll.count())));
    m_wake.wait_for(lock, std::chrono::microseconds(static_cast<std::int64_t>(wait * 1000)),
                    [this, stimuli] { return (stimuli->empty() && !m_pending.empty()) || m_stop.load(); });
  }
}

int Viewer::run(const RunOptions& options, std::ostream& trace, std::string* error) {
  const int code = runModelLive(options, *this, trace, error);
  m_state.status(statusJson(m_state.now()));  // the clock where the run ended
  m_state.flush(wallMs(), true);
  m_state.finish(code, *error);
  // The recording stays downloadable until the page quits or a signal comes.
  std::unique_lock<std::mutex> lock(m_commandMutex);
  while (!m_stop.load() && !m_quitRequested) {
    m_wake.wait_for(lock, kStopPoll);
    for (const ViewerCommand& c : m_pending) m_quitRequested = m_quitRequested || c.kind == ViewerCommand::kQuit;
    m_pending.clear();
  }
  lock.unlock();
  m_fanout.close();
  m_server.stop();
  return code;
}

}  // namespace host
}  // namespace vrx
