#include "vrx/host/Viewer.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "vrx/host/ChildProcess.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/RunOutcome.h"

namespace vrx {
namespace host {

namespace {

constexpr double kStatusEveryMs = 100;                     // clock updates to the pages
constexpr double kBatchWallMs = 20;                        // the longest step, in wall ms at the speed
constexpr auto kStopPoll = std::chrono::milliseconds(50);  // how soon stop() is seen
constexpr std::uint64_t kReplayStepMs = 1000;              // a replay's steps, in virtual ms: how soon a stop is seen
constexpr std::size_t kShownDiffBytes = 300;               // of each line the reload's note quotes

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string shownLine(const std::string& line) {
  return quoteText(line.size() > kShownDiffBytes ? line.substr(0, utf8Cut(line, kShownDiffBytes)) + "..." : line);
}

// "same trace", or the first line at which the trace `after` differs from
// `before`, with its time.
std::string firstDifference(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = lines(before), b = lines(after);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "same trace";
  const std::string& at = i < b.size() ? b[i] : a[i];
  std::string time;
  if (at.compare(0, 2, "t=") == 0) time = " (" + at.substr(0, at.find(' ')) + ")";
  return "first difference at line " + std::to_string(i + 1) + time + ": " +
         (i < a.size() ? shownLine(a[i]) : std::string("no line")) + " became " +
         (i < b.size() ? shownLine(b[i]) : std::string("no line"));
}

// The program that runs a trial: this one (the live runner runs batch too).
std::string thisProgram() {
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::string() : self.string();
}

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
  return status.dump();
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
  std::vector<ViewerCommand> commands;
  commands.swap(m_pending);
  std::size_t next = 0;
  bool restarting = false;
  for (; next < commands.size() && !restarting; ++next) {
    const ViewerCommand& c = commands[next];
    if (c.kind == ViewerCommand::kRewind || c.kind == ViewerCommand::kReload) {
      if (!stimuli->empty()) break;
      *restart = c;
      restarting = true;
      continue;
    }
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
      case ViewerCommand::kReload: break;
    }
  }
  m_pending.assign(commands.begin() + static_cast<std::ptrdiff_t>(next), commands.end());
  return restarting;
}

bool Viewer::advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) {
  // A replay runs at full speed, the session's stimuli at their own times;
  // commands wait for it. How far it has come is not the session's time:
  // that stays the time it replays to, and the commands arriving meanwhile
  // are judged against it.
  if (m_replaying) {
    if (m_stop.load()) return false;
    if (now < m_restartTo) {
      *until = std::min(m_restartTo, now + kReplayStepMs);
      while (m_replayNext < m_replay.size() && m_replay[m_replayNext].time <= *until)
        stimuli->push_back(m_replay[m_replayNext++]);
      return true;
    }
  }
  m_state.setNow(now);
  if (m_replaying) replayed(now);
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

void Viewer::started(const Model& model) {
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    m_budget = RecordingBudget(model.scenarioStimuli, model.scenarioBytes);
    std::string full;
    for (const Stimulus& s : m_replay) m_budget.admit(s, &full);  // admitted once already
  }
  m_state.started(model);
  if (!m_watchFailure.empty()) note("watch", false, m_watchFailure);
  m_watchFailure.clear();
}

bool Viewer::watchPluginFiles(std::string* error) {
  const auto onChange = [this](const std::vector<std::string>&) {
    if (!showChangedFiles() || !m_options.autoReload) return;
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      if (m_finishQueued || m_pending.size() >= m_options.maxPendingCommands) return;
      ViewerCommand reload;
      reload.kind = ViewerCommand::kReload;
      m_pending.push_back(reload);
    }
    m_wake.notify_all();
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
  return n.dump();
}

bool Viewer::beginRestart(const ViewerCommand& c, std::uint64_t now) {
  m_restartBegan = wallMs();
  if (c.kind == ViewerCommand::kRewind) {
    if (c.rewindTo > now) {  // an earlier rewind took the session back past it
      note("rewind", false, "rewind: t=" + std::to_string(c.rewindTo) + " is past the session's time, t=" +
                                std::to_string(now));
      return false;
    }
    m_restart = Restart::kRewind;
    m_restartTo = c.rewindTo;
    m_restartPaused = true;
    m_state.setNow(m_restartTo);  // the session's time from now on
  } else {
    std::string why;
    if (!m_files.stage(&why) || trialRun(now, &why) != kExitOk) {
      m_files.discard();
      note("reload", false, "reload refused, the session goes on with the plugins it had: " + why);
      return false;
    }
    m_restart = Restart::kReload;
    m_restartTo = now;
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      m_restartPaused = m_pacer.paused();
    }
    m_oldTrace = m_state.textTrace();
  }
  m_discarding = true;
  return true;
}

int Viewer::trialRun(std::uint64_t now, std::string* why) {
  const std::string program = m_options.runnerPath.empty() ? thisProgram() : m_options.runnerPath;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vrx-trial-XXXXXX";
  if (program.empty() || mkdtemp(&folder[0]) == nullptr) {
    *why = "no trial run could be started";
    return kExitRuntime;
  }
  {
    std::ofstream scenario(folder + "/scenario.cfg");
    for (const auto& a : m_applied) scenario << scenarioLine(a.first) << "\n";
    scenario << "duration " << now << "\n";
  }
  std::vector<std::string> args = {program, m_runOptions.modelDir, "--scenario", folder + "/scenario.cfg",
                                   "-o", folder + "/trace", "--watchdog", std::to_string(m_options.watchdogSeconds)};
  if (m_runOptions.allowMissing) args.push_back("--allow-missing");
  for (const std::string& folder : m_runOptions.pluginPath) args.insert(args.end(), {"--plugins", folder});  // one not copied
  for (const auto& file : m_files.staged()) args.insert(args.end(), {"--plugin-file", file.first + "=" + file.second});
  const std::string errors = folder + "/stderr";
  // How the trial ended comes back as the runner's outcome record.
  const std::string outcomePath = folder + "/outcome";
  const int outcomeFd = createOutcomeFile(outcomePath);
  if (outcomeFd >= 0) args.insert(args.end(), {"--outcome-fd", std::to_string(kHandedOverFd)});
  const pid_t pid = startProgram(args, "/dev/null", errors, outcomeFd);
  if (outcomeFd >= 0) ::close(outcomeFd);
  int code = kExitRuntime;
  if (pid < 0) {
    *why = "the trial run " + lineSafe(program) + " could not be started";
  } else {
    int status = 0;
    // A stop ends the trial with the session.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (m_stop.load()) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitPluginCrashed;
    // The runner's outcome says how the trial failed (none: it was killed
    // from outside, and its exit says what there is to say).
    RunOutcome outcome;
    const bool recorded = readOutcomeFile(outcomePath, &outcome);
    if (code != kExitOk)
      *why = "replayed to t=" + std::to_string(now) + " on the new files: " +
             (recorded && outcome.failed ? lineSafe(m_files.withOriginals(failureLine(outcome.failure)))
                                         : "exit code " + std::to_string(code) + (recorded ? "" : ", no outcome"));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return code;
}

void Viewer::prepareReplay() {
  if (m_restart != Restart::kFallBack) {
    m_replay.clear();
    m_dropped = 0;
    for (const auto& a : m_applied) {
      if (a.second) continue;  // the scenario's own apply again at their times
      if (a.first.time <= m_restartTo)
        m_replay.push_back(a.first);
      else
        ++m_dropped;
    }
  }
  m_replayKind = m_restart;
  m_restart = Restart::kNone;
  m_applied.clear();
  m_replayNext = 0;
  m_replaying = true;
  m_state.restart();
}

void Viewer::openTrace() {
  if (m_options.tracePath.empty()) return;
  const std::string& path = m_options.tracePath;
  struct stat st;
  char resolved[PATH_MAX];
  // A replay's own file goes beside the file the path leads to, made with
  // its mode. Anything but a regular file (a pipe, a terminal, /dev/null)
  // is written in place, as is a file whose folder takes no new file.
  if (m_replaying && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::realpath(path.c_str(), resolved)) {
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
  m_replaying = false;
  traceReplayed();
  std::string text, diff;
  bool ok = true;
  const char* what = "rewind";
  switch (m_replayKind) {
    case Restart::kRewind:
      text = "rewound to t=" + std::to_string(now) + "; " + std::to_string(m_replay.size()) + " stimuli kept, " +
             std::to_string(m_dropped) + " dropped";
      break;
    case Restart::kReload: {
      m_files.commit();
      what = "reload";
      diff = firstDifference(m_oldTrace, m_state.textTrace());
      text = "reloaded the plugins and replayed the session to t=" + std::to_string(now);
      break;
    }
    default:
      what = "reload";
      ok = false;
      text = "reload refused, the session goes on with the plugins it had: " + m_reloadFailure;
      break;
  }
  if (!m_restartFailure.empty()) text += "; the run before it ended with: " + m_restartFailure;
  m_restartFailure.clear();
  m_oldTrace.clear();
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    m_pacer.restartAt(now, m_restartPaused);
    ++m_restarts;
    m_restartMs = wallMs() - m_restartBegan;
  }
  m_lastStatus = 0;  // the pages see the clock at once
  showChangedFiles();  // before the pages start again: their hello has it
  m_state.replayed(noteJson(what, ok, text, diff));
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
    m_discarding = false;
    std::string failure;
    code = runModelLive(options, *this, m_options.tracePath.empty() ? discard : m_trace, &failure);
    closeTrace();
    if (m_stop.load()) {
      *error = failure;
      break;
    }
    if (m_replaying) {
      // The new run ended before its replay reached the session's time. On
      // reloaded files: the session goes on with the files it had. Else
      // nothing is left to go on with.
      if (m_replayKind != Restart::kReload) {
        *error = failure;
        break;
      }
      m_files.discard();
      m_reloadFailure = failure;
      m_restart = Restart::kFallBack;
    } else if (m_restart == Restart::kNone) {
      *error = failure;
      break;
    } else if (code != kExitOk) {
      m_restartFailure = failure;
    }
    prepareReplay();
  }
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
