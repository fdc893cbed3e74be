#include "vrx/host/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "vrx/host/Sweeper.h"

extern char** environ;

namespace vrx {
namespace host {

namespace {

// The exit code of a child whose set-up failed before its own code ran.
constexpr int kSetUpFailed = 127;

// The signals a child starts with at their defaults: the ones a parent
// takes for itself (the stop signals, SIGCHLD) and the job-control stops,
// which a parent may have ignored for its own sake.
constexpr int kResetSignals[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

// Closes every descriptor of this process but `keep` (sorted, distinct).
void closeAllBut(const int* keep, int count) {
  struct rlimit limit {};
  const long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                       : 1 << 20;
  long from = 0;
  for (int i = 0; i <= count; ++i) {
    const bool last = i == count;
    const long to = last ? top - 1 : keep[i] - 1;
    if (to >= from) {
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, static_cast<unsigned>(from), last ? ~0u : static_cast<unsigned>(to), 0) != 0)
#endif
        for (long fd = from; fd <= to; ++fd) ::close(static_cast<int>(fd));
    }
    if (!last) from = keep[i] + 1;
  }
}

// Everything a child does before its own code or the program's: nothing
// here allocates or takes a lock (the parent may have other threads).
// False when a descriptor could not be handed over (errno says why).
bool setUpChild(const ChildSetup& setup, pid_t parent, int reportFd, bool program) {
  ::setpgid(0, 0);
  if (setup.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kSetUpFailed);  // the parent went before the tie was made
  }

  {
    int targets[3 + ChildSetup::kMaxHandOver], sources[3 + ChildSetup::kMaxHandOver];
    int n = 0;
    const int standard[3] = {setup.in, setup.out, setup.err};
    for (int fd = 0; fd < 3; ++fd)
      if (standard[fd] != ChildSetup::kInherit) targets[n] = fd, sources[n++] = standard[fd];
    for (int i = 0; i < setup.handOverCount; ++i) targets[n] = setup.handOver[i].child, sources[n++] = setup.handOver[i].parent;
    int above = std::max(reportFd, 2);
    for (int i = 0; i < n; ++i) above = std::max({above, targets[i], sources[i]});
    // Each source first moved above every number in play, so that handing
    // one over never overwrites another still to be handed.
    for (int i = 0; i < n; ++i)
      if ((sources[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, above + 1)) < 0) return false;
    for (int i = 0; i < n; ++i)
      if (::dup2(sources[i], targets[i]) < 0) return false;
    for (int i = 0; i < n; ++i) ::close(sources[i]);
  }
  if (!setup.keepDescriptors) {
    int keep[4 + ChildSetup::kMaxHandOver];
    int kept = 0;
    for (int fd = 0; fd < 3; ++fd) keep[kept++] = fd;
    for (int i = 0; i < setup.handOverCount; ++i) keep[kept++] = setup.handOver[i].child;
    if (reportFd >= 0) keep[kept++] = reportFd;
    std::sort(keep, keep + kept);
    kept = static_cast<int>(std::unique(keep, keep + kept) - keep);
    closeAllBut(keep, kept);
  }

  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  if (program) {
    for (int signal = 1; signal < 32; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  } else {
    for (int signal : kResetSignals) ::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  return true;
}

// fork with every signal blocked in the calling thread, so that none runs a
// parent's handler in the child before the child reset them.
pid_t forkQuietly(sigset_t* before) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, before);
  return ::fork();
}

// The parent of a process, from /proc/PID/stat ("pid (comm) state ppid ...";
// the command may hold spaces and parentheses), or -1.
pid_t parentOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// This process's children now, alive or not yet reaped: from each thread's
// /proc/self/task/TID/children where the kernel keeps them, else from every
// process's parent (a few milliseconds on a busy machine).
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    bool listed = true;
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
      if (!in) {
        listed = false;
        break;
      }
      for (long pid; in >> pid;) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(tasks);
    if (listed) return found;
    found.clear();
  }
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (parentOf(static_cast<pid_t>(pid)) == self) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// Whether nothing of the group `pid` leads (nor `pid` itself) is left.
bool groupGone(pid_t pid) { return ::kill(-pid, 0) != 0 && errno == ESRCH && (::kill(pid, 0) != 0 && errno == ESRCH); }

}  // namespace

pid_t startProgram(const ChildSetup& setup, char* const argv[], char* const envp[], int* error) {
  int report[2];
  if (argv == nullptr || argv[0] == nullptr || ::pipe2(report, O_CLOEXEC) != 0) {
    if (error != nullptr) *error = argv == nullptr || argv[0] == nullptr ? EINVAL : errno;
    return -1;
  }
  const pid_t parent = ::getpid();
  sigset_t before;
  const pid_t pid = forkQuietly(&before);
  if (pid == 0) {
    ::close(report[0]);
    if (setUpChild(setup, parent, report[1], true)) ::execve(argv[0], argv, envp != nullptr ? envp : environ);
    const int failed = errno;
    ssize_t ignored = ::write(report[1], &failed, sizeof failed);
    (void)ignored;
    ::_exit(kSetUpFailed);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    if (error != nullptr) *error = forkError;
    return -1;
  }
  ::setpgid(pid, pid);  // also here, so that the group exists whichever of the two runs first
  // The report's end closes at the exec: nothing read is a started program.
  int failed = 0;
  ssize_t n;
  while ((n = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    waitChild(pid, Wait::kBlock);
    if (error != nullptr) *error = failed;
    return -1;
  }
  return pid;
}

pid_t startFork(const ChildSetup& setup, int* error) {
  const pid_t parent = ::getpid();
  sigset_t before;
  const pid_t pid = forkQuietly(&before);
  if (pid == 0) {
    if (!setUpChild(setup, parent, -1, false)) ::_exit(kSetUpFailed);
    return 0;
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    if (error != nullptr) *error = forkError;
    return -1;
  }
  ::setpgid(pid, pid);
  return pid;
}

pid_t startProgram(std::vector<std::string> args, const std::string& outPath, const std::string& errPath,
                   int handOver) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ChildSetup setup;
  setup.in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  setup.out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  setup.err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (handOver >= 0) setup.give(kHandedOverFd, handOver);
  const pid_t pid = setup.in >= 0 && setup.out >= 0 && setup.err >= 0 ? startProgram(setup, argv.data(), nullptr) : -1;
  for (int fd : {setup.in, setup.out, setup.err})
    if (fd >= 0) ::close(fd);
  return pid;
}

ChildEnd waitChild(pid_t pid, Wait how, pid_t* which) {
  // Looked at first without reaping: while an ended child is a zombie its
  // id is nobody else's, so the rest of its group is killed by that id with
  // no risk of hitting a group that took the number since.
  siginfo_t info{};
  const int changes = WEXITED | WSTOPPED | WCONTINUED | (how == Wait::kPoll ? WNOHANG : 0);
  int got;
  while ((got = ::waitid(pid > 0 ? P_PID : P_ALL, pid > 0 ? static_cast<id_t>(pid) : 0, &info, changes | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  ChildEnd end;
  if (got < 0) {
    end.kind = ChildEnd::kLost;
    if (which != nullptr) *which = pid;
    return end;
  }
  if (info.si_pid == 0) return end;  // no change
  const pid_t child = info.si_pid;
  if (which != nullptr) *which = child;
  const bool over = info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  if (over) {
    ::kill(-child, SIGKILL);
    forgetGroup(child);
  }
  // Now taken for good (a stop or a continue is reported once).
  while (::waitid(P_PID, static_cast<id_t>(child), &info, changes | WNOHANG) < 0 && errno == EINTR) {
  }
  switch (info.si_code) {
    case CLD_EXITED: end.kind = ChildEnd::kExited, end.code = info.si_status; break;
    case CLD_KILLED:
    case CLD_DUMPED: end.kind = ChildEnd::kKilled, end.signal = info.si_status; break;
    case CLD_STOPPED:
    case CLD_TRAPPED: end.kind = ChildEnd::kStopped, end.signal = info.si_status; break;
    case CLD_CONTINUED: end.kind = ChildEnd::kContinued; break;
    default: break;
  }
  return end;
}

ChildEnd waitChildFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
#ifdef SYS_pidfd_open
  const int ends = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  const int ends = -1;
#endif
  ChildEnd end;
  for (;;) {
    end = waitChild(pid, Wait::kPoll);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (end.kind != ChildEnd::kRunning || left.count() <= 0) break;
    // An end wakes the pidfd; a stop or a continue does not, and is seen at
    // the limit. Without a pidfd the child is looked at every 5 ms.
    pollfd fd{ends, POLLIN, 0};
    if (ends < 0 || ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60 * 1000))) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left.count(), 5)));
  }
  if (ends >= 0) ::close(ends);
  return end;
}

bool signalChild(pid_t pid, int signal) {
  if (pid <= 0) return false;
  // A child that is not (yet) its group's leader is reached by its own id.
  const bool sent = ::kill(-pid, signal) == 0 || ::kill(pid, signal) == 0;
  if (sent && signal != SIGKILL && signal != SIGCONT && ::kill(-pid, SIGCONT) != 0) ::kill(pid, SIGCONT);
  return sent;
}

void endChildren(const std::vector<pid_t>& pids, int signal, std::chrono::milliseconds grace,
                 std::vector<ChildEnd>* ends, bool* escalated, const std::function<void()>& whileWaiting) {
  using Clock = std::chrono::steady_clock;
  std::vector<ChildEnd> got(pids.size());
  std::vector<bool> done(pids.size(), false);
  for (pid_t pid : pids) signalChild(pid, signal);
  // A child of this process is over once reaped; another's (the sweeper
  // ends groups it did not start) once nothing of its group is left.
  auto look = [&](Wait how) {
    bool all = true;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (done[i]) continue;
      const ChildEnd end = waitChild(pids[i], how);
      if (end.kind == ChildEnd::kExited || end.kind == ChildEnd::kKilled ||
          (end.kind == ChildEnd::kLost && groupGone(pids[i])))
        got[i] = end, done[i] = true;
      all = all && done[i];
    }
    return all;
  };
  bool killed = false;
  Clock::time_point deadline = Clock::now() + grace;
  for (;;) {
    if (look(Wait::kPoll)) break;
    if (Clock::now() >= deadline) {
      if (killed) break;  // not reaped even after SIGKILL: not ours to wait for
      for (std::size_t i = 0; i < pids.size(); ++i)
        if (!done[i]) signalChild(pids[i], SIGKILL), killed = true;
      if (!killed) break;
      for (std::size_t i = 0; i < pids.size(); ++i)
        if (!done[i] && waitChild(pids[i], Wait::kBlock).kind != ChildEnd::kLost) {
          got[i] = ChildEnd{ChildEnd::kKilled, 0, SIGKILL};
          done[i] = true;
        }
      deadline = Clock::now() + std::chrono::milliseconds(1000);  // the others' groups: seen gone, or given up
      continue;
    }
    if (whileWaiting) whileWaiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ends != nullptr) *ends = got;
  if (escalated != nullptr) *escalated = killed;
}

ChildEnd endChild(pid_t pid, int signal, std::chrono::milliseconds grace, bool* escalated,
                  const std::function<void()>& whileWaiting) {
  std::vector<ChildEnd> ends;
  endChildren({pid}, signal, grace, &ends, escalated, whileWaiting);
  return ends.front();
}

bool adoptOrphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void endEscaped(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (ChildEnd end; (end = waitChild(-1, Wait::kPoll)).kind != ChildEnd::kRunning && end.kind != ChildEnd::kLost;) {
    }
    std::vector<pid_t> left = children();
    left.erase(std::remove(left.begin(), left.end(), sweeperPid()), left.end());  // it ends after this process
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return;
    for (pid_t pid : left) {
      if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace host
}  // namespace vrx
