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
#include <string>
#include <vector>

#include "vrx/host/CallRecord.h"
#include "vrx/host/CodePlace.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/SafeText.h"
#include "StderrRelay.h"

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

void say(const std::string& line) {
  const std::string text = "vrx-runner: " + reportLine(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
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
  std::string file = plugin.path;
  file = file.substr(file.rfind('/') + 1);
  char raw[96];
  std::snprintf(raw, sizeof raw, "%s+0x%llx", file.c_str(), static_cast<unsigned long long>(offset));
  std::string where = raw;
  const CodePlace place = describeCode(plugin.path, offset);
  if (!place.function.empty())
    where = place.function + " (" + (place.source.empty() ? std::string(raw) : place.source) + ")";
  return "  at plugin " + std::string(plugin.name) + ": " + where;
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
void sayPluginFrames(const CallRecord& record) {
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
  for (const std::string& line : lines) {
    const std::string text = reportLine(line) + "\n";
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

// The parent's side: waits for the child, watching its record and relaying
// its stderr.
int watch(pid_t pid, const CallRecord& record, const SupervisionOptions& options, StderrRelay& relay) {
  using Clock = std::chrono::steady_clock;
  const int ended = exitDescriptor(pid);
  std::uint64_t seenCalls = record.calls.load();
  Clock::time_point since = Clock::now();
  int status = 0;
  int passedOn = 0;  // a stop the parent was sent and passed on
  bool relaying = true;
  // Ends the child and says why; its stderr so far goes first.
  auto endChild = [&](const std::string& why, int code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (ended >= 0) ::close(ended);
    relay.finish();
    relay.flush();
    say(why);
    return code;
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
    if (done < 0) return endChild("the run's process was lost", kExitRuntime);
    if (options.memoryLimitMiB > 0 && residentBytes(pid) > (options.memoryLimitMiB << 20))
      return endChild(describeRecordedCall(record) + ": over the memory limit of " +
                          std::to_string(options.memoryLimitMiB) + " MiB (--memory-limit)",
                      kExitRuntime);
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
      return endChild(describeRecordedCall(record) + ": no return after " + seconds + " s", kExitNoReturn);
    }
  }
  if (ended >= 0) ::close(ended);
  relay.finish();
  const int state = record.state.load();
  if (state == CallRecord::kReported || (state == CallRecord::kFinished && WIFEXITED(status))) {
    relay.flush();
    sayPluginFrames(record);
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitPluginCrashed;
  }
  // The child could not say it: its last words go into the one line.
  const std::string last = relay.takeHeld();
  const std::string tail = last.empty() ? std::string() : ": " + last;
  if (WIFEXITED(status)) {
    say(describeRecordedCall(record) + ": ended the process (exit code " + std::to_string(WEXITSTATUS(status)) + ")" +
        tail);
    return kExitPluginEnded;
  }
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  if (signal == passedOn) {  // stopped as asked, not a crash
    relay.flush();
    say(std::string("stopped: ") + signalName(signal));
    return 128 + signal;
  }
  say(describeRecordedCall(record) + (state == CallRecord::kFinished ? " (after the run)" : "") + ": crashed: " +
      signalName(signal) + tail);
  sayPluginFrames(record);
  return kExitPluginCrashed;
}

}  // namespace

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "arithmetic fault";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort";
    case SIGTRAP: return "trace trap (SIGTRAP)";
    case SIGSYS: return "bad system call (SIGSYS)";
    case SIGXCPU: return "CPU time limit (SIGXCPU)";
    case SIGXFSZ: return "file size limit (SIGXFSZ)";
    case SIGUSR1: return "signal SIGUSR1";
    case SIGUSR2: return "signal SIGUSR2";
    case SIGPIPE: return "broken pipe (SIGPIPE)";
    case SIGALRM: return "alarm (SIGALRM)";
    case SIGHUP: return "hang-up (SIGHUP)";
    case SIGINT: return "interrupted (SIGINT)";
    case SIGTERM: return "terminated (SIGTERM)";
    case SIGKILL: return "killed (SIGKILL)";
    default: return "fatal signal";
  }
}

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
    publishCalls(record);
    const int code = child();
    record->state.store(record->state.load() == CallRecord::kReported ? CallRecord::kReported : CallRecord::kFinished);
    return code;
  }
  ::close(errors[1]);
  ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
  StderrRelay relay(errors[0]);
  const int code = watch(pid, *record, options, relay);
  while (takeStop() != 0) {
  }  // the child has ended: a stop that came after the last look has nothing left to stop
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  record->~CallRecord();
  ::munmap(shared, sizeof(CallRecord));
  return code;
}

}  // namespace host
}  // namespace vrx
