#include "vrx/host/Supervisor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/CallRecord.h"
#include "vrx/host/CodePlace.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/RunOutcome.h"

namespace vrx {
namespace host {

namespace {

// How often the parent looks at a running child's record.
constexpr int kLookEveryMs = 50;

// A stop asked of the runner (SIGINT, SIGTERM, SIGHUP) is the child's to
// carry out (the viewer ends its session cleanly): the parent passes it on.
// The parent keeps them blocked and takes them between looks at the child,
// with no handler (a sanitizer runtime may put a handler off for good when
// the kernel hands the signal to a thread of the runtime's own).
sigset_t stopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  return stops;
}
// A stop that came since the last look, or 0.
int takeStop() {
  const sigset_t stops = stopSignals();
  const timespec now{0, 0};
  const int signal = ::sigtimedwait(&stops, nullptr, &now);
  return signal > 0 ? signal : 0;
}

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

// The resident memory of `pid` in bytes (0 when it cannot be read).
std::uint64_t residentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  return read == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// The child's stderr, relayed line by line, escaped. The newest complete
// line is held back: when the child ends without its own last line, what it
// wrote last (the dynamic loader's complaint, say) goes into the one line
// the parent writes instead of standing beside it.
class StderrRelay {
 public:
  explicit StderrRelay(int fd) : m_fd(fd) {}
  ~StderrRelay() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int fd() const { return m_fd; }
  // Reads what is there without waiting; false once the pipe is closed.
  bool read() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
      if (n > 0) {
        take(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // After the child ended: what is left, then the held line is written, or
  // handed back to be folded into the parent's line.
  void finish() {
    while (read()) {
      pollfd fd{m_fd, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) break;  // a process the child started still holds the pipe
    }
    if (!m_partial.empty()) line(m_partial), m_partial.clear();
  }
  void flush() {
    if (m_haveHeld) write(m_held);
    m_haveHeld = false;
  }
  std::string takeHeld() {
    std::string held = m_haveHeld ? m_held : std::string();
    m_haveHeld = false;
    return held;
  }

 private:
  static constexpr std::size_t kMaxLine = 64 * 1024;  // a longer one is relayed in pieces
  void take(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n' || m_partial.size() >= kMaxLine) {
        line(m_partial);
        m_partial.clear();
        if (data[i] == '\n') continue;
      }
      m_partial += data[i];
    }
  }
  void line(const std::string& text) {
    flush();
    m_held = text;
    m_haveHeld = true;
  }
  static void write(const std::string& text) {
    const std::string out = reportLine(text) + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }

  int m_fd;
  std::string m_partial;
  std::string m_held;
  bool m_haveHeld = false;
};

// The parent's side: waits for the child, watching its record and relaying
// its stderr.
int watch(pid_t pid, const CallRecord& record, const SupervisionOptions& options, StderrRelay& relay,
          RunOutcome* outcome) {
  using Clock = std::chrono::steady_clock;
  const int ended = exitDescriptor(pid);
  std::uint64_t seenCalls = record.calls.load();
  Clock::time_point since = Clock::now();
  int status = 0;
  int passedOn = 0;  // a stop the parent was sent and passed on
  bool relaying = true;
  // Ends the child and says why; its stderr so far goes first.
  auto endChild = [&](const FailureRecord& why) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (ended >= 0) ::close(ended);
    relay.finish();
    relay.flush();
    outcome->failed = true;
    outcome->failure = why;
    sayFailure(*outcome);
    return why.exitCode;
  };
  for (;;) {
    pollfd fds[2] = {{ended, POLLIN, 0}, {relaying ? relay.fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, kLookEveryMs);
    if (const int signal = takeStop()) {
      passedOn = signal;
      ::kill(pid, signal);
    }
    if (relaying) relaying = relay.read();
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return endChild(supervisorFailure(FailureRecord::kLost, kExitRuntime, "the run's process was lost"));
    if (options.memoryLimitMiB > 0 && residentBytes(pid) > (options.memoryLimitMiB << 20)) {
      FailureRecord failure = supervisorFailure(FailureRecord::kMemoryLimit, kExitRuntime,
                                                "over the memory limit of " + std::to_string(options.memoryLimitMiB) +
                                                    " MiB (--memory-limit)");
      // The child is between two plugin calls only for moments: a call that
      // runs is waited for a little, and named.
      CallSnapshot call;
      bool settled = false;
      const Clock::time_point until = Clock::now() + std::chrono::milliseconds(200);
      for (bool first = true; first || (!(settled && call.depth != 0) && Clock::now() < until); first = false) {
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        settled = readSettledCall(record, &call, 200);
      }
      if (settled) placeRecordedCall(record, call, &failure);
      else failure.call = FailureRecord::kUnsettledCall;
      return endChild(failure);
    }
    // A call that keeps running with no new call entered: no return.
    const std::uint64_t calls = record.calls.load(std::memory_order_acquire);
    if (record.depth.load(std::memory_order_acquire) == 0 || calls != seenCalls) {
      seenCalls = calls;
      since = Clock::now();
      continue;
    }
    const double stuck = std::chrono::duration<double>(Clock::now() - since).count();
    if (options.watchdogSeconds > 0 && stuck >= options.watchdogSeconds) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", options.watchdogSeconds);
      FailureRecord failure =
          supervisorFailure(FailureRecord::kNoReturn, kExitNoReturn, std::string("no return after ") + seconds + " s");
      placeRecordedCall(record, &failure);
      return endChild(failure);
    }
  }
  if (ended >= 0) ::close(ended);
  relay.finish();
  const bool finished = record.state.load() == CallRecord::kFinished;
  const int exited = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The child said how it failed: its line, whatever became of its stderr,
  // and its code, whatever the process ended with after it (an exit-time
  // destructor's _exit(0) does not make the failure a success).
  if (takeChildFailure(record, &outcome->failure)) {
    relay.flush();
    outcome->failed = true;
    outcome->frames = pluginFrames(record);
    sayFailure(*outcome);
    return exited >= 0 && sanitizerExit(exited) ? exited : outcome->failure.exitCode;
  }
  if (finished && exited >= 0 && (exited == record.finishedCode.load() || sanitizerExit(exited))) {
    relay.flush();
    return exited;
  }
  // The child could not say it: its last words go into the one line.
  const std::string last = relay.takeHeld();
  const std::string tail = last.empty() ? std::string() : ": " + last;
  FailureRecord failure;
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  if (exited >= 0) {
    failure = supervisorFailure(FailureRecord::kEnded, kExitPluginEnded,
                                "ended the process (exit code " + std::to_string(exited) + ")" + tail);
  } else if (signal == passedOn) {  // stopped as asked, not a crash
    relay.flush();
    failure = supervisorFailure(FailureRecord::kStopped, kExitStoppedBase + signal,
                                std::string("stopped: ") + signalName(signal));
  } else {
    failure = supervisorFailure(FailureRecord::kCrash, kExitPluginCrashed, std::string("crashed: ") + signalName(signal) + tail);
    outcome->frames = pluginFrames(record);
  }
  failure.signal = exited >= 0 ? 0 : signal;
  if (failure.kind != FailureRecord::kStopped) {
    placeRecordedCall(record, &failure);
    failure.afterRun = finished ? 1 : 0;
  }
  outcome->failed = true;
  outcome->failure = failure;
  sayFailure(*outcome);
  return failure.exitCode;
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
  // Passed on from before the fork, so no stop is lost while the child starts.
  const sigset_t stops = stopSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(errors[0]);
    ::close(errors[1]);
    ::munmap(shared, sizeof(CallRecord));
    return child();
  }
  if (pid == 0) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitRuntime);  // the parent went before the line above
    ::dup2(errors[1], STDERR_FILENO);  // relayed by the parent, escaped
    ::close(errors[0]);
    ::close(errors[1]);
    if (options.outcomeFd >= 0) ::close(options.outcomeFd);  // the supervisor's to write, not the plugins'
    publishCalls(record);
    const int code = child();
    record->finishedCode.store(code);
    record->state.store(CallRecord::kFinished);
    return code;
  }
  ::close(errors[1]);
  ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
  StderrRelay relay(errors[0]);
  RunOutcome outcome;
  const int code = watch(pid, *record, options, relay, &outcome);
  outcome.exitCode = code;
  if (!outcome.failed) outcome.failure.exitCode = code;
  writeOutcome(options.outcomeFd, outcome);
  while (takeStop() != 0) {
  }  // the child has ended: a stop that came after the last look has nothing left to stop
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  record->~CallRecord();
  ::munmap(shared, sizeof(CallRecord));
  return code;
}

}  // namespace host
}  // namespace vrx
