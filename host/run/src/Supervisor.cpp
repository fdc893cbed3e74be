#include "vrx/host/Supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <string>

#include "vrx/host/CallRecord.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

namespace {

// How often the parent looks at a running child's record.
constexpr int kLookEveryMs = 50;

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

// The parent's side: waits for the child, watching its record.
int watch(pid_t pid, const CallRecord& record, const SupervisionOptions& options) {
  using Clock = std::chrono::steady_clock;
  const int ended = exitDescriptor(pid);
  std::uint64_t seenCalls = record.calls.load();
  Clock::time_point since = Clock::now();
  int status = 0;
  for (;;) {
    pollfd fd{ended, POLLIN, 0};
    if (ended >= 0) ::poll(&fd, 1, kLookEveryMs);
    else ::poll(nullptr, 0, kLookEveryMs);
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (ended >= 0) ::close(ended);
      say("the run's process was lost");
      return kExitRuntime;
    }
    if (options.memoryLimitMiB > 0 && residentBytes(pid) > (options.memoryLimitMiB << 20)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (ended >= 0) ::close(ended);
      say(describeRecordedCall(record) + ": over the memory limit of " + std::to_string(options.memoryLimitMiB) +
          " MiB (--memory-limit)");
      return kExitRuntime;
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
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (ended >= 0) ::close(ended);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", options.watchdogSeconds);
      say(describeRecordedCall(record) + ": no return after " + seconds + " s");
      return kExitNoReturn;
    }
  }
  if (ended >= 0) ::close(ended);
  const int state = record.state.load();
  if (WIFEXITED(status)) {
    if (state != CallRecord::kRunning) return WEXITSTATUS(status);
    say(describeRecordedCall(record) + ": ended the process (exit code " + std::to_string(WEXITSTATUS(status)) + ")");
    return kExitPluginEnded;
  }
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  if (state == CallRecord::kReported) return kExitPluginCrashed;
  say(describeRecordedCall(record) + (state == CallRecord::kFinished ? " (after the run)" : "") + ": crashed: " +
      signalName(signal));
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
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::munmap(shared, sizeof(CallRecord));
    return child();
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitRuntime);  // the parent went before the line above
    publishCalls(record);
    const int code = child();
    record->state.store(record->state.load() == CallRecord::kReported ? CallRecord::kReported : CallRecord::kFinished);
    return code;
  }
  const int code = watch(pid, *record, options);
  record->~CallRecord();
  ::munmap(shared, sizeof(CallRecord));
  return code;
}

}  // namespace host
}  // namespace vrx
