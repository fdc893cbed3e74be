#include "vrx/host/Supervisor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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
#include "vrx/host/ChildProcess.h"
#include "vrx/host/CodePlace.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/StopSignals.h"
#include "vrx/host/Sweeper.h"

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
// its stderr. The run's process group and what escaped it end with it.
int watch(pid_t pid, const CallRecord& record, const SupervisionOptions& options, StderrRelay& relay) {
  using Clock = std::chrono::steady_clock;
  const int ended = exitDescriptor(pid);
  std::uint64_t seenCalls = record.calls.load();
  Clock::time_point since = Clock::now();
  ChildEnd end;
  int passedOn = 0;              // a stop the parent was sent and passed on
  Clock::time_point stopAsked;   // when
  std::string stoppedCall;       // the plugin call it came in, or empty
  bool escalated = false;        // the run did not end within the grace and was killed
  bool relaying = true;
  // What the run left (the rest of its group went as it ended; the
  // processes that escaped the group) is ended before the child's stderr is
  // read to its end: none of it holds the pipe on.
  auto endTheRest = [&] {
    if (ended >= 0) ::close(ended);
    endEscaped();
  };
  // Ends the child and says why; its stderr so far goes first.
  auto endChildSaying = [&](const std::string& why, int code) {
    endChild(pid, SIGKILL, std::chrono::milliseconds(0));
    endTheRest();
    relay.finish();
    relay.flush();
    say(why);
    return code;
  };
  for (;;) {
    pollfd fds[2] = {{ended, POLLIN, 0}, {relaying ? relay.fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, kLookEveryMs);
    if (const int signal = takeStop()) {
      if (passedOn == 0) {
        passedOn = signal;
        stopAsked = Clock::now();
        if (record.depth.load(std::memory_order_acquire) > 0) stoppedCall = describeRecordedCall(record);
      }
      signalChild(pid, signal);  // a stopped child is continued to take it
    }
    if (passedOn != 0 && !escalated && Clock::now() - stopAsked >= kStopGrace) {
      signalChild(pid, SIGKILL);
      escalated = true;
    }
    if (relaying) relaying = relay.read();
    end = waitChild(pid, Wait::kPoll);
    if (end.kind == ChildEnd::kLost) return endChildSaying("the run's process was lost", kExitRuntime);
    if (end.ended()) break;
    if (passedOn != 0) continue;  // ending as asked: no other verdict
    if (options.memoryLimitMiB > 0 && residentBytes(pid) > (options.memoryLimitMiB << 20))
      return endChildSaying(describeRecordedCall(record) + ": over the memory limit of " +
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
      return endChildSaying(describeRecordedCall(record) + ": no return after " + seconds + " s", kExitNoReturn);
    }
  }
  endTheRest();
  relay.finish();
  const int state = record.state.load();
  const bool exited = end.kind == ChildEnd::kExited;
  if (state == CallRecord::kReported || (state == CallRecord::kFinished && exited && passedOn == 0)) {
    relay.flush();
    sayPluginFrames(record);
    return exited ? end.code : kExitPluginCrashed;
  }
  if (passedOn != 0 && (escalated || !exited || end.code == 128 + passedOn || state != CallRecord::kFinished)) {
    // Stopped as asked, not a crash; the line names the call it stopped.
    relay.flush();
    char grace[32];
    std::snprintf(grace, sizeof grace, "%g", std::chrono::duration<double>(kStopGrace).count());
    say((stoppedCall.empty() ? std::string() : stoppedCall + ": ") + "stopped: " + signalName(passedOn) +
        (escalated ? std::string("; killed after ") + grace + " s" : std::string()));
    return 128 + passedOn;
  }
  if (exited && state == CallRecord::kFinished) {  // the session ended as asked with a code of its own
    relay.flush();
    return end.code;
  }
  // The child could not say it: its last words go into the one line.
  const std::string last = relay.takeHeld();
  const std::string tail = last.empty() ? std::string() : ": " + last;
  if (exited) {
    say(describeRecordedCall(record) + ": ended the process (exit code " + std::to_string(end.code) + ")" + tail);
    return kExitPluginEnded;
  }
  say(describeRecordedCall(record) + (state == CallRecord::kFinished ? " (after the run)" : "") + ": crashed: " +
      signalName(end.signal) + tail);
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
  // What escapes the run's group becomes this process's to end, and the
  // sweeper ends the run when this process is killed.
  adoptOrphans();
  startSweeper();
  // Blocked from before the fork, so no stop is lost while the child starts.
  int code = 0;
  pid_t pid;
  {
    StopSignalBlock stops;
    ChildSpec spec;
    spec.keepDescriptors = true;  // the trace the runner opened
    spec.err = errors[1];         // relayed by the parent, escaped
    pid = startFork(spec);
    if (pid > 0) {
      sweepGroup(pid);
      ::close(errors[1]);
      ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
      StderrRelay relay(errors[0]);
      code = watch(pid, *record, options, relay);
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
    publishCalls(record);
    const int result = child();
    record->state.store(record->state.load() == CallRecord::kReported ? CallRecord::kReported : CallRecord::kFinished);
    return result;
  }
  record->~CallRecord();
  ::munmap(shared, sizeof(CallRecord));
  return code;
}

}  // namespace host
}  // namespace vrx
