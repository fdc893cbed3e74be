#include "vrx/host/Viewer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vrx/host/CallRecord.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/TrialRun.h"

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
      m_gate(m_state, m_options.maxPendingCommands),
      m_server(
          m_options, m_access, m_state, m_fanout,
          [this](const std::string& body, std::string* answer) { return m_gate.admit(body, answer); },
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

std::string Viewer::statusJson(std::uint64_t now) const {
  nlohmann::json lateness;
  double speed = 1;
  bool paused = false;
  std::uint64_t commands = 0, restarts = 0;
  double restartMs = 0;
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    restarts = m_restarts;
    restartMs = m_restartMs;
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
                                 {"restarts", restarts}, {"restartMs", restartMs},
                                 {"peakResidentKb", usage.ru_maxrss}};
  return compactJson(status);
}

void Viewer::publishStatus(std::uint64_t now, double wall) {
  if (wall - m_lastStatus < kStatusEveryMs) return;
  m_lastStatus = wall;
  m_state.status(statusJson(now));
}

bool Viewer::take(std::uint64_t now, std::uint64_t nextDue, std::vector<Stimulus>* stimuli, ViewerCommand* restart) {
  // Stimuli take effect at the next whole millisecond not yet run, all of
  // one batch together. A rewind or reload waits for the stimuli taken
  // before it: they are applied first, as the page sent them.
  bool restarting = false;
  for (ViewerCommand& c : m_gate.take(!stimuli->empty())) {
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
      case ViewerCommand::kRewind:
      case ViewerCommand::kReload:
        *restart = std::move(c);
        restarting = true;
        break;
    }
  }
  return restarting;
}

bool Viewer::advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) {
  // A replay runs at full speed, the session's stimuli at their own times;
  // commands wait for it. How far it has come is not the session's time:
  // that stays the time it replays to, and the commands arriving meanwhile
  // are judged against it.
  if (m_replay.replaying()) {
    if (m_stop.load()) return false;
    if (m_replay.step(now, until, stimuli)) return true;
  }
  m_state.setNow(now);
  if (m_replay.replaying()) replayed(now);
  std::unique_lock<std::mutex> lock(m_commandMutex);
  for (;;) {
    // A recording ends at the longest duration a scenario may have.
    if (m_stop.load() || m_finishRequested || now >= kMaxDuration) return false;
    ViewerCommand restart;
    if (take(now, nextDue, stimuli, &restart)) {
      lock.unlock();
      if (beginRestart(restart, now)) return false;
      lock.lock();
      continue;
    }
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
    // or the clock on the pages needs updating. Stimuli already taken wait
    // for the next ms: more commands need not wake it before then.
    const std::uint64_t next = stimuli->empty() ? nextDue : std::min(nextDue, now + 1);
    const double wakeAt =
        next == UINT64_MAX ? wall + kStatusEveryMs : std::min(m_pacer.wallAt(next), wall + kStatusEveryMs);
    lock.unlock();
    publishStatus(now, wall);
    m_state.flush(wall, true);
    const double wait = std::max(0.0, std::min(wakeAt - wall, static_cast<double>(kStopPoll.count())));
    m_gate.wait(std::chrono::microseconds(static_cast<std::int64_t>(wait * 1000)), stimuli->empty());
    lock.lock();
  }
}

void Viewer::started(const Model& model) {
  m_gate.started(model.scenarioStimuli, model.scenarioBytes, m_replay.replayed());
  m_state.started(model);
  if (!m_watchFailure.empty()) note("watch", false, m_watchFailure);
  m_watchFailure.clear();
}

bool Viewer::watchPluginFiles(std::string* error) {
  const auto onChange = [this](const std::vector<std::string>&) {
    if (showChangedFiles() && m_options.autoReload) m_gate.queueReload();
  };
  std::string why;
  bool watching = false;
  try {
    watching = m_files.watch(m_options.settleMs, onChange, &why);
  } catch (const std::system_error& e) {
    // No thread (the process's thread or address-space limit): the
    // runner's own failure, not a plugin's.
    *error = "viewer: no thread could be started to watch the plugin files (" + lineSafe(e.code().message()) + ")";
    return false;
  }
  if (!watching) m_watchFailure = why + ": Reload still loads them anew";
  return true;
}

void Viewer::note(const char* what, bool ok, const std::string& text, const std::string& diff) {
  m_state.note(noteJson(what, ok, text, diff));
}

// One "note" message; `n` counts them, so that a page tells a new one from
// the last.
std::string Viewer::noteJson(const char* what, bool ok, const std::string& text, const std::string& diff) {
  nlohmann::json n = {{"kind", "note"}, {"n", ++m_notes}, {"what", what}, {"ok", ok}, {"text", text}};
  if (!diff.empty()) n["diff"] = diff;
  return compactJson(n);
}

bool Viewer::beginRestart(const ViewerCommand& c, std::uint64_t now) {
  m_restartBegan = wallMs();
  if (c.kind == ViewerCommand::kRewind) {
    if (c.rewindTo > now) {  // an earlier rewind took the session back past it
      note("rewind", false, "rewind: t=" + std::to_string(c.rewindTo) + " is past the session's time, t=" +
                                std::to_string(now));
      return false;
    }
    m_replay.beginRewind(c.rewindTo);
    m_state.setNow(c.rewindTo);  // the session's time from now on
  } else {
    std::string why;
    if (!m_files.stage(&why) || trialRun(now, &why) != kExitOk) {
      m_files.discard();
      note("reload", false, "reload refused, the session goes on with the plugins it had: " + why);
      return false;
    }
    bool paused = false;
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      paused = m_pacer.paused();
    }
    m_replay.beginReload(now, paused, m_state.textTrace());
  }
  return true;
}

int Viewer::trialRun(std::uint64_t now, std::string* why) {
  Trial trial;
  trial.program = m_options.runnerPath;
  trial.options = m_runOptions;
  trial.options.pluginFiles = m_files.staged();
  trial.stimuli = m_replay.appliedStimuli();
  trial.to = now;
  trial.watchdogSeconds = m_options.watchdogSeconds;
  const TrialOutcome outcome = runTrial(trial, m_stop);
  if (outcome.code != kExitOk)
    *why = !outcome.started ? outcome.failure
                            : "replayed to t=" + std::to_string(now) + " on the new files: " +
                                  (outcome.failure.empty() ? "exit code " + std::to_string(outcome.code)
                                                           : lineSafe(m_files.withOriginals(outcome.failure)));
  return outcome.code;
}

void Viewer::openTrace() {
  if (m_options.tracePath.empty()) return;
  const std::string& path = m_options.tracePath;
  struct stat st;
  char resolved[PATH_MAX];
  // A replay's own file goes beside the file the path leads to, made with
  // its mode. Anything but a regular file (a pipe, a terminal, /dev/null)
  // is written in place, as is a file whose folder takes no new file.
  if (m_replay.replaying() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::realpath(path.c_str(), resolved)) {
    const std::string target = resolved;
    const std::size_t slash = target.rfind('/');
    std::string name = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) {
      (void)!fchmod(fd, st.st_mode & 07777);
      close(fd);
      m_trace.open(name, std::ios::out | std::ios::trunc);
      if (m_trace) {
        m_traceNew = name;
        m_traceTarget = target;
        return;
      }
      ::unlink(name.c_str());
    }
  }
  m_trace.open(path, std::ios::out | std::ios::trunc);
}

void Viewer::traceReplayed() {
  if (m_traceNew.empty()) return;
  m_trace.flush();
  if (::rename(m_traceNew.c_str(), m_traceTarget.c_str()) != 0) {
    note("trace", false, "-o " + lineSafe(m_options.tracePath) + ": the replayed session could not take its place (" +
                             std::strerror(errno) + "); it holds the session before the replay");
    ::unlink(m_traceNew.c_str());
  }
  m_traceNew.clear();
}

void Viewer::closeTrace() {
  m_trace.close();
  m_trace.clear();
  // A replay that did not reach its time: the session's file stays as it was.
  if (!m_traceNew.empty()) ::unlink(m_traceNew.c_str());
  m_traceNew.clear();
}

void Viewer::replayed(std::uint64_t now) {
  traceReplayed();
  const SessionReplay::Note n = m_replay.reached(now, [this] { return m_state.textTrace(); });
  if (n.kind == SessionReplay::Kind::kReload) m_files.commit();
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    m_pacer.restartAt(now, n.paused);
    ++m_restarts;
    m_restartMs = wallMs() - m_restartBegan;
  }
  m_lastStatus = 0;  // the pages see the clock at once
  showChangedFiles();  // before the pages start again: their hello has it
  m_state.replayed(noteJson(n.what, n.ok, n.text, n.diff));
}

// Looked at and shown under one lock, by the watch thread and after a
// reload alike: the list shown last is never one made before the other's.
bool Viewer::showChangedFiles() {
  std::lock_guard<std::mutex> lock(m_changedMutex);
  const std::vector<std::string> files = m_files.changed();
  m_state.changed(files);
  return !files.empty();
}

int Viewer::run(const RunOptions& options, std::string* error) {
  m_runOptions = options;
  if (!watchPluginFiles(error)) return kExitRuntime;
  int code = kExitOk;
  for (;;) {
    std::ostream discard(nullptr);  // the page and the recording keep the trace
    openTrace();
    m_replay.runStarting();
    std::string failure;
    code = runModelLive(options, *this, m_options.tracePath.empty() ? discard : m_trace, &failure);
    closeTrace();
    if (m_stop.load()) {
      *error = failure;
      break;
    }
    const SessionReplay::Kind replay = m_replay.runEnded(code, failure);
    if (replay == SessionReplay::Kind::kNone) {
      *error = failure;
      break;
    }
    if (replay == SessionReplay::Kind::kFallBack) m_files.discard();  // back to the files it had
    m_state.restart();
  }
  m_state.status(statusJson(m_state.now()));  // the clock where the run ended
  m_state.flush(wallMs(), true);
  m_state.finish(code, *error);
  // The recording stays downloadable until the page quits or a signal comes.
  OutsideWait waiting;  // the pages' time, not the plugins'
  while (!m_stop.load() && !m_quitRequested) {
    m_gate.wait(kStopPoll, true);
    for (const ViewerCommand& c : m_gate.takeAll())
      m_quitRequested = m_quitRequested || c.kind == ViewerCommand::kQuit;
  }
  m_fanout.close();
  m_server.stop();
  return code;
}

}  // namespace host
}  // namespace vrx
