#include "vrx/host/Supervisor.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/CallRecord.h"
#include "vrx/host/ChildProcess.h"
#include "vrx/host/CodePlace.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/RunOutcome.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/StopSignals.h"
#include "vrx/host/Sweeper.h"
#include "StderrRelay.h"

namespace vrx {
namespace host {

namespace {

// How often the parent looks at a running child's record.
constexpr int kLookEveryMs = 50;

// A stop asked of the runner (SIGINT, SIGTERM, SIGHUP) is the child's to
// carry out (the viewer ends its session cleanly): the parent passes it on
// to the run's group, and kills the group when it has not ended after
// kStopGrace (a plugin that ignores, blocks or takes the signal). The
// parent keeps them blocked and takes them between looks at the child
// (StopSignals.h).

// A failure the supervisor says for the child. Its call is placed from a
// settled read of the record (placeRecordedCall), taken while the child
// still runs for the watchdog and the memory limit, and before it is ended.
FailureRecord supervisorFailure(std::int32_t kind, int code, const std::string& message) {
  FailureRecord failure;
  failure.kind = kind;
  failure.exitCode = code;
  setField(failure.message, message.substr(0, utf8Cut(message, sizeof failure.message - 1)));
  return failure;
}

// A sanitizer's report when the child ends (a leak, a race) ends it with
// the sanitizer's own code, which stays the run's in such a build.
bool sanitizerExit(int code) {
#if defined(__SANITIZE_ADDRESS__)
  return code == 23;
#elif defined(__SANITIZE_THREAD__)
  return code == 66;
#else
  (void)code;
  return false;
#endif
}

// A descriptor that becomes readable when `pid` ends (-1 when the kernel
// has none: then the parent looks every kLookEveryMs).
int exitDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// One frame of the child's last stack inside a plugin: its function and
// source line where the library has them (libdw reads its debug
// information), else the file and the offset for addr2line.
std::string pluginFrame(const CallRecord::Plugin& plugin, std::uintptr_t address, bool returnAddress) {
  // A return address points past its call: the call is one byte before.
  const std::uintptr_t offset = address - plugin.begin - (returnAddress ? 1 : 0);
  // Both texts lie in memory the plugin could write to: read within their fields.
  const std::string name(plugin.name, strnlen(plugin.name, sizeof plugin.name));
  const std::string path(plugin.path, strnlen(plugin.path, sizeof plugin.path));
  std::string file = path;
  file = file.substr(file.rfind('/') + 1);
  char raw[96];
  std::snprintf(raw, sizeof raw, "%s+0x%llx", file.c_str(), static_cast<unsigned long long>(offset));
  std::string where = raw;
  const CodePlace place = describeCode(path, offset);
  if (!place.function.empty())
    where = place.function + " (" + (place.source.empty() ? std::string(raw) : place.source) + ")";
  return "  at plugin " + name + ": " + where;
}

// 4000 as "4,000".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Under the one line of a crash: the frames of its stack that lie in plugin
// code, innermost first, a recursion's repeats folded into one line, at most
// kMaxFrameLines lines. Runs in the parent, after the child ended, so
// nothing of it had to be safe in a signal handler.
constexpr std::size_t kMaxFrameLines = 16;
std::vector<std::string> pluginFrames(const CallRecord& record) {
  const std::uint32_t frames = std::min<std::uint32_t>(record.frameCount.load(), CallRecord::kMaxFrames);
  const std::uint32_t plugins = std::min<std::uint32_t>(record.pluginCount.load(), CallRecord::kMaxPlugins);
  std::vector<std::string> lines;
  std::vector<std::uint64_t> shown;  // the frames each line stands for
  for (std::uint32_t f = 0; f < frames; ++f) {
    const CallRecord::Frame& frame = record.frames[f];
    for (std::uint32_t p = 0; p < plugins; ++p) {
      const CallRecord::Plugin& plugin = record.plugins[p];
      if (frame.address < plugin.begin || frame.address >= plugin.end) continue;
      lines.push_back(pluginFrame(plugin, frame.address, f > 0));
      shown.push_back(1);
      if (frame.repeats != 0) {
        lines.push_back("  ... the same frame " + grouped(frame.repeats) + " times more");
        shown.push_back(frame.repeats);
      }
      break;
    }
  }
  std::uint64_t more = record.framesLeftOut.load();
  if (more != 0 || lines.size() > kMaxFrameLines) {
    while (lines.size() > kMaxFrameLines - 1) {
      more += shown.back();
      lines.pop_back();
      shown.pop_back();
    }
    lines.push_back("  ... " + grouped(more) + (more == 1 ? " more frame" : " more frames"));
  }
  for (std::string& line : lines) line = reportLine(line);
  return lines;
}

// The run's one line, from its record, and the frames under it.
void sayFailure(const RunOutcome& outcome) {
  sayFailureLine(outcome.failure);
  for (const std::string& line : outcome.frames) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
}

// The processes of the run, the supervisor's own process left out: its
// descendants (the run's process, what that forked, and what was left to
// the supervisor as their subreaper) and, once the run's process leads a
// process group of its own, every member of that group (what daemonized
// out of the tree but kept the group). Read from /proc.
constexpr std::size_t kMaxRunProcesses = 4096;
void childrenOf(pid_t pid, std::vector<pid_t>* into) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    char children[320];
    std::snprintf(children, sizeof children, "/proc/%d/task/%s/children", static_cast<int>(pid), task->d_name);
    FILE* file = std::fopen(children, "re");
    if (file == nullptr) continue;
    int child = 0;
    while (into->size() < kMaxRunProcesses && std::fscanf(file, "%d", &child) == 1) into->push_back(child);
    std::fclose(file);
  }
  ::closedir(tasks);
}
// The process group of `pid` from /proc/PID/stat, and its state letter.
bool processStat(pid_t pid, char* state, pid_t* group) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* end = std::strrchr(text, ')');  // the name may hold anything but not after its ')'
  int parent = 0, pgrp = 0;
  if (end == nullptr || std::sscanf(end + 1, " %c %d %d", state, &parent, &pgrp) != 3) return false;
  *group = pgrp;
  return true;
}
std::vector<pid_t> runProcesses(pid_t child) {
  std::vector<pid_t> found;
  childrenOf(::getpid(), &found);
  for (std::size_t i = 0; i < found.size() && found.size() < kMaxRunProcesses; ++i) childrenOf(found[i], &found);
  char state = 0;
  pid_t group = 0;
  if (processStat(child, &state, &group) && group == child && group != ::getpgrp()) {
    if (DIR* all = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(all)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        pid_t its = 0;
        if (pid > 0 && found.size() < kMaxRunProcesses && processStat(pid, &state, &its) && its == group &&
            std::find(found.begin(), found.end(), pid) == found.end())
          found.push_back(pid);
      }
      ::closedir(all);
    }
  }
  return found;
}

// The memory the run's processes hold, in bytes: each one's proportional
// share of what it has resident (so pages a fork shares count once), the
// shared memory among it counted as the larger of what is mapped and what
// the run's memfds and /dev/shm files hold open (a memfd written and never
// mapped holds memory no resident count shows).
std::uint64_t runMemory(pid_t child) {
  std::uint64_t own = 0, mapped = 0, held = 0;
  std::vector<std::pair<dev_t, ino_t>> files;
  for (const pid_t pid : runProcesses(child)) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    if (FILE* file = std::fopen(path, "re")) {
      char line[256];
      unsigned long long kb = 0;
      while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::sscanf(line, "Pss: %llu kB", &kb) == 1) own += kb << 10;
        else if (std::sscanf(line, "Pss_Shmem: %llu kB", &kb) == 1) mapped += kb << 10;
      }
      std::fclose(file);
    }
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* fds = ::opendir(path);
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char link[320], target[128];
      std::snprintf(link, sizeof link, "/proc/%d/fd/%s", static_cast<int>(pid), fd->d_name);
      const ssize_t n = ::readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strncmp(target, "/memfd:", 7) != 0 && std::strncmp(target, "/dev/shm/", 9) != 0) continue;
      struct stat file {};
      if (::stat(link, &file) != 0 || !S_ISREG(file.st_mode)) continue;
      const std::pair<dev_t, ino_t> id(file.st_dev, file.st_ino);
      if (std::find(files.begin(), files.end(), id) != files.end()) continue;
      files.push_back(id);
      held += static_cast<std::uint64_t>(file.st_blocks) * 512;
    }
    ::closedir(fds);
  }
  const std::uint64_t shared = std::max(mapped, held);
  return (own > mapped ? own - mapped : 0) + shared;
}

// The run's process stopped by job control or a debugger: its time is not
// the run's.
bool stoppedFromOutside(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  return processStat(pid, &state, &group) && (state == 'T' || state == 't');
}

// The watchdog's clock: the run's own time since its last step (a call the
// main task entered from the host's own code or returned from, virtual time
// moving on, the run's end). Not the run's own: a time the child was
// stopped from outside, its waits on its trace's reader or a live
// session's clock, and the parent's own gaps between two looks past
// kLongestLook (the parent was stopped with its terminal's job, or not
// scheduled: what the child did meanwhile is not known).
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kLongestLook = 0.5;  // seconds
  explicit Watchdog(const CallRecord& record) : m_record(record), m_lastLook(Clock::now()) { restart(); }
  // One look at the child; the run's own seconds since its last step.
  double look(pid_t pid) {
    const Clock::time_point now = Clock::now();
    const double gap = std::min(std::chrono::duration<double>(now - m_lastLook).count(), kLongestLook);
    const std::uint64_t outside = std::max(outsideNs(), m_outside);
    const bool stopped = stoppedFromOutside(pid);
    double own = gap - static_cast<double>(outside - m_outside) / 1e9;
    if (stopped || m_stopped) own = 0;  // stopped at this look or at the last: the gap was not the run's
    m_lastLook = now;
    m_outside = outside;
    m_stopped = stopped;
    if (m_record.steps.load(std::memory_order_acquire) != m_steps || m_record.state.load() != m_state) {
      restart();
      return 0;
    }
    // The host's own work between two steps (60,000 stimuli applied at one
    // time, a large datapool file read) is no plugin's: while the run goes
    // on with no plugin call on any thread, its clock stands.
    if (m_state == CallRecord::kRunning && m_record.depth.load(std::memory_order_acquire) == 0 &&
        m_record.otherCalls.load(std::memory_order_acquire) == 0) {
      m_stood = 0;
      return 0;
    }
    m_stood += std::max(0.0, own);
    return m_stood;
  }
  // Plugin calls entered since the last step, beyond the one it entered.
  std::uint64_t furtherCalls() const { return m_record.calls.load(std::memory_order_acquire) - m_calls; }

 private:
  void restart() {
    m_steps = m_record.steps.load(std::memory_order_acquire);
    m_state = m_record.state.load();
    m_calls = m_record.calls.load(std::memory_order_acquire);
    m_stood = 0;
  }
  // The main task's long waits outside the run so far, the one under way
  // included once it is long.
  std::uint64_t outsideNs() const {
    const std::uint64_t since = m_record.outsideSince.load(std::memory_order_acquire);
    std::uint64_t total = m_record.outsideNs.load(std::memory_order_acquire);
    const std::uint64_t now = monotonicNs();
    if (since != 0 && now > since && now - since >= CallRecord::kLongWaitNs) total += now - since;
    return total;
  }

  const CallRecord& m_record;
  Clock::time_point m_lastLook;
  std::uint64_t m_outside = 0;
  bool m_stopped = false;
  std::uint64_t m_steps = 0, m_calls = 0;
  int m_state = 0;
  double m_stood = 0;
};

// Why the watchdog ended the run, as its record: a call that did not return
// (the innermost, or the outermost when it kept making further calls), a
// plugin's own thread the run waited on, or a process that did not end
// after its run.
FailureRecord stoodStill(const CallRecord& record, const Watchdog& watchdog, double budget) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", budget);
  FailureRecord failure = supervisorFailure(FailureRecord::kNoReturn, kExitNoReturn, "");
  if (record.state.load() != CallRecord::kRunning) {
    failure.call = FailureRecord::kNoPluginCall;
    failure.afterRun = 1;
    setField(failure.message, std::string("the process did not end within ") + seconds + " s of the run's end");
    return failure;
  }
  CallSnapshot call;
  if (!readSettledCall(record, &call)) {
    failure.call = FailureRecord::kUnsettledCall;
    setField(failure.message, std::string("no return after ") + seconds + " s");
    return failure;
  }
  if (call.depth == 0) {
    std::string plugin = recordedPluginOf(record, record.otherCode.load());
    if (plugin.empty() || record.otherCalls.load(std::memory_order_acquire) == 0) {
      failure.call = FailureRecord::kNoPluginCall;
      setField(failure.message, "the run stood still for " + std::string(seconds) + " s at t=" + std::to_string(call.time));
      return failure;
    }
    failure.call = FailureRecord::kPluginCall;
    failure.time = call.time;
    setName(failure.plugin, sizeof failure.plugin, plugin.c_str());
    setField(failure.phase, "a thread of its own");
    setField(failure.message, "the run stood still for " + std::string(seconds) + " s while it ran");
    return failure;
  }
  const std::uint64_t further = watchdog.furtherCalls();
  if (further != 0) {  // the outermost call, which keeps making calls
    call.code = call.topCode;
    std::memcpy(call.phase, call.topPhase, sizeof call.phase);
    std::memcpy(call.named, call.topNamed, sizeof call.named);
  }
  placeRecordedCall(record, call, &failure);
  std::string message = std::string("no return after ") + seconds + " s";
  if (further != 0)
    message += ", making " + grouped(further) + (further == 1 ? " further plugin call in it" : " further plugin calls in it");
  setField(failure.message, message);
  return failure;
}

// The record's call, waited for a little: the child is between two plugin
// calls only for moments, so a call that runs is named.
void placeRunningCall(const CallRecord& record, FailureRecord* failure) {
  using Clock = std::chrono::steady_clock;
  CallSnapshot call;
  bool settled = false;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(200);
  for (bool first = true; first || (!(settled && call.depth != 0) && Clock::now() < until); first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    settled = readSettledCall(record, &call, 200);
  }
  if (settled) placeRecordedCall(record, call, failure);
  else failure->call = FailureRecord::kUnsettledCall;
}

// The parent's side: waits for the child, watching its record and relaying
// its stderr; `outcome` gets how the run ended. The run's process group and
// what escaped it end with it.
int watch(pid_t pid, const CallRecord& record, const SupervisionOptions& options, StderrRelay& relay,
          RunOutcome* outcome) {
  using Clock = std::chrono::steady_clock;
  const int ended = exitDescriptor(pid);
  Watchdog watchdog(record);
  ChildEnd end;
  int passedOn = 0;              // a stop the parent was sent and passed on
  Clock::time_point stopAsked;   // when
  FailureRecord stopped;         // the call it came in, when one ran
  bool escalated = false;        // the run did not end within the grace and was killed
  bool relaying = true;
  // What the run left (the rest of its group went as it ended; the
  // processes that escaped the group) is ended before the child's stderr is
  // read to its end: none of it holds the pipe on.
  auto endTheRest = [&] {
    if (ended >= 0) ::close(ended);
    endEscaped();
  };
  // The run's one line and its record, the child's stderr so far first.
  auto fail = [&](const FailureRecord& failure) {
    relay.flush();
    outcome->failed = true;
    outcome->failure = failure;
    sayFailure(*outcome);
    return failure.exitCode;
  };
  // Ends the child for `why`.
  auto endChildFor = [&](const FailureRecord& why) {
    endChild(pid, SIGKILL, std::chrono::milliseconds(0));
    endTheRest();
    relay.finish();
    return fail(why);
  };
  for (;;) {
    pollfd fds[2] = {{ended, POLLIN, 0}, {relaying ? relay.fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, kLookEveryMs);
    if (const int signal = takeStop()) {
      if (passedOn == 0) {
        passedOn = signal;
        stopAsked = Clock::now();
        CallSnapshot call;
        if (readSettledCall(record, &call, 200) && call.depth > 0) placeRecordedCall(record, call, &stopped);
      }
      signalChild(pid, signal);  // a stopped child is continued to take it
    }
    if (passedOn != 0 && !escalated && Clock::now() - stopAsked >= kStopGrace) {
      signalChild(pid, SIGKILL);
      escalated = true;
    }
    if (relaying) relaying = relay.read();
    end = waitChild(pid, Wait::kPoll);
    if (end.kind == ChildEnd::kLost)
      return endChildFor(supervisorFailure(FailureRecord::kLost, kExitRuntime, "the run's process was lost"));
    if (end.ended()) break;
    relay.passOnQuiet();
    if (passedOn != 0) continue;  // ending as asked: no other verdict
    if (options.memoryLimitMiB > 0 && runMemory(pid) > (options.memoryLimitMiB << 20)) {
      FailureRecord failure = supervisorFailure(FailureRecord::kMemoryLimit, kExitRuntime,
                                                "over the memory limit of " + std::to_string(options.memoryLimitMiB) +
                                                    " MiB (--memory-limit)");
      placeRunningCall(record, &failure);
      return endChildFor(failure);
    }
    const double stood = watchdog.look(pid);
    if (options.watchdogSeconds > 0 && stood >= options.watchdogSeconds)
      return endChildFor(stoodStill(record, watchdog, options.watchdogSeconds));
  }
  endTheRest();
  relay.finish();
  const bool finished = record.state.load() == CallRecord::kFinished;
  const bool exited = end.kind == ChildEnd::kExited;
  // The child said how it failed: its line, whatever became of its stderr,
  // and its code, whatever the process ended with after it (an exit-time
  // destructor's _exit(0) does not make the failure a success).
  FailureRecord failure;
  if (takeChildFailure(record, &failure)) {
    outcome->frames = pluginFrames(record);
    const int code = fail(failure);
    return exited && sanitizerExit(end.code) ? end.code : code;
  }
  if (finished && exited && passedOn == 0 && (end.code == record.finishedCode.load() || sanitizerExit(end.code))) {
    relay.flush();
    return end.code;
  }
  if (passedOn != 0 && (escalated || !exited || end.code == kExitStoppedBase + passedOn || !finished)) {
    // Stopped as asked, not a crash; the line names the call it stopped.
    char grace[32];
    std::snprintf(grace, sizeof grace, "%g", std::chrono::duration<double>(kStopGrace).count());
    stopped.kind = FailureRecord::kStopped;
    stopped.exitCode = kExitStoppedBase + passedOn;
    stopped.signal = passedOn;
    setField(stopped.message, std::string("stopped: ") + signalName(passedOn) +
                                  (escalated ? std::string("; killed after ") + grace + " s" : std::string()));
    return fail(stopped);
  }
  if (exited && finished) {  // the session ended as asked with a code of its own
    relay.flush();
    return end.code;
  }
  // The child could not say it: its last words go into the one line.
  const std::string last = relay.takeHeld();
  const std::string tail = last.empty() ? std::string() : ": " + last;
  if (exited) {
    failure = supervisorFailure(FailureRecord::kEnded, kExitPluginEnded,
                                "ended the process (exit code " + std::to_string(end.code) + ")" + tail);
  } else {
    failure = supervisorFailure(FailureRecord::kCrash, kExitPluginCrashed,
                                std::string("crashed: ") + signalName(end.signal) + tail);
    failure.signal = end.signal;
    outcome->frames = pluginFrames(record);
  }
  placeRecordedCall(record, &failure);
  failure.afterRun = finished ? 1 : 0;
  return fail(failure);
}

}  // namespace

int runSupervised(const SupervisionOptions& options, const std::function<int()>& child) {
  void* shared = ::mmap(nullptr, sizeof(CallRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return child();  // unsupervised rather than not at all
  CallRecord* record = new (shared) CallRecord;
  std::fflush(nullptr);  // nothing written before the fork is written twice
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::munmap(shared, sizeof(CallRecord));
    return child();
  }
  // What escapes the run's group becomes this process's to end, and the
  // sweeper ends the run when this process is killed.
  adoptOrphans();
  startSweeper();
  // Blocked from before the fork, so no stop is lost while the child starts.
  int code = 0;
  pid_t pid;
  {
    StopSignalBlock stops;
    ChildSetup setup;
    setup.keepDescriptors = true;  // the trace the runner opened
    setup.err = errors[1];         // relayed by the parent, escaped
    pid = startFork(setup);
    if (pid > 0) {
      sweepGroup(pid);
      ::close(errors[1]);
      ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
      StderrRelay relay(errors[0]);
      RunOutcome outcome;
      code = watch(pid, *record, options, relay, &outcome);
      outcome.exitCode = code;
      if (!outcome.failed) outcome.failure.exitCode = code;
      writeOutcome(options.outcomeFd, outcome);
    }
  }  // the child has ended: a stop that came after the last look has nothing left to stop
  if (pid < 0) {
    ::close(errors[0]);
    ::close(errors[1]);
    ::munmap(shared, sizeof(CallRecord));
    return child();
  }
  if (pid == 0) {  // the mask is the runner's own again (prepareProcess unblocked every signal)
    ::close(errors[0]);
    ::close(errors[1]);
    if (options.outcomeFd >= 0) ::close(options.outcomeFd);  // the supervisor's to write, not the plugins'
    publishCalls(record);
    const int result = child();
    record->finishedCode.store(result);
    record->state.store(CallRecord::kFinished);
    return result;
  }
  record->~CallRecord();
  ::munmap(shared, sizeof(CallRecord));
  return code;
}

}  // namespace host
}  // namespace vrx
