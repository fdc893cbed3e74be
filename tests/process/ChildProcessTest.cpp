// The process layer: what a started child inherits (descriptors, signal
// mask and dispositions, process group, its tie to the parent), the one
// value a wait gives, and the end of a child's whole group.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return std::string();
}

// The descriptors `pid` holds, by number.
std::vector<int> descriptors(pid_t pid) {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd)
    if (::access(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0) fds.push_back(fd);
  return fds;
}

// Alive: there and not a zombie waiting for its reaper.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && statusField(pid, "State").compare(0, 1, "Z") != 0; }

// Whether `signal` is in a /proc/PID/status signal set (hexadecimal).
bool inSet(const std::string& set, int signal) { return (std::stoull(set, nullptr, 16) >> (signal - 1)) & 1; }

// Polls `condition` until it holds or `limit` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// /proc/PID/status once the child has exec'd `sleep` (before that it still
// shows the parent's copy).
bool execd(pid_t pid) { return statusField(pid, "Name") == "sleep"; }

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Started from a thread that blocks the stop signals and a process that
// ignores SIGCHLD and SIGPIPE and holds a descriptor without close-on-exec:
// the program gets none of it, and a process group of its own.
TEST(ChildProcessTest, AStartedProgramInheritsNoMaskDispositionOrDescriptor) {
  struct sigaction ignore {}, oldChld{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &oldChld);
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library's socket may be
  // The child dies with the thread that started it: that thread looks.
  std::thread([&] {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const pid_t pid = vrx::host::startProgram({"/usr/bin/sleep", "30"}, "/dev/null", "/dev/null");
    ::sigaction(SIGCHLD, &oldChld, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return execd(pid); }));
    const std::string blocked = statusField(pid, "SigBlk"), ignored = statusField(pid, "SigIgn");
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) {
      EXPECT_FALSE(inSet(blocked, s)) << "signal " << s << " blocked: " << blocked;
      EXPECT_FALSE(inSet(ignored, s)) << "signal " << s << " ignored: " << ignored;
    }
    // The exec closes the start's own report descriptor just after the name changed.
    std::vector<int> held;
    EXPECT_TRUE(eventually([&] { return (held = descriptors(pid)) == std::vector<int>{0, 1, 2}; }, 1000ms))
        << "descriptor " << leaked << " was open in the parent; the child holds " << ::testing::PrintToString(held);
    EXPECT_EQ(::getpgid(pid), pid);
    reap(pid);
  }).join();
  ::close(leaked);
}

// A started program ends with the process that started it, also when that
// one is killed.
TEST(ChildProcessTest, AStartedProgramDiesWithItsParent) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t child = vrx::host::startProgram({"/usr/bin/sleep", "30"}, "/dev/null", "/dev/null");
    ssize_t ignored = ::write(ends[1], &child, sizeof child);
    (void)ignored;
    ::pause();
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(ends[0]);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return execd(child); }));
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(child); })) << "sleep " << child << " outlived its parent";
  if (alive(child)) ::kill(child, SIGKILL);
}

}  // namespace

namespace {

pid_t startShell(const std::string& script) {
  return vrx::host::startProgram({"/bin/sh", "-c", script}, "/dev/null", "/dev/null");
}

// Every change of a child reads as what it is: a stop is not an end, and a
// child reaped by someone else is lost, not a clean exit.
TEST(ChildProcessTest, AWaitTellsStopsContinuesEndsAndLosses) {
  using vrx::host::ChildEnd;
  using vrx::host::Wait;
  using vrx::host::waitChild;
  const pid_t sleeper = startShell("exec /usr/bin/sleep 30");
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(waitChild(sleeper, Wait::kPoll).kind, ChildEnd::kRunning);
  ::kill(sleeper, SIGSTOP);
  ChildEnd e = waitChild(sleeper, Wait::kBlock);
  EXPECT_EQ(e.kind, ChildEnd::kStopped);
  EXPECT_EQ(e.signal, SIGSTOP);
  EXPECT_FALSE(e.ended());
  ::kill(sleeper, SIGCONT);
  EXPECT_EQ(waitChild(sleeper, Wait::kBlock).kind, ChildEnd::kContinued);
  ::kill(sleeper, SIGTERM);
  e = waitChild(sleeper, Wait::kBlock);
  EXPECT_EQ(e.kind, ChildEnd::kKilled);
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_EQ(e.shellCode(), 128 + SIGTERM);

  const pid_t three = startShell("exit 3");
  e = waitChild(three, Wait::kBlock);
  EXPECT_EQ(e.kind, ChildEnd::kExited);
  EXPECT_EQ(e.code, 3);

  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  const pid_t reapedByTheKernel = startShell("exit 0");
  e = waitChild(reapedByTheKernel, Wait::kBlock);
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(e.kind, ChildEnd::kLost);
  EXPECT_TRUE(e.ended());
  EXPECT_EQ(e.shellCode(), -1);
}

// A child is ended as a whole group: one that ignores the signal is killed
// after the grace, and what it started goes with it; one that takes the
// signal ends by it, with no escalation.
TEST(ChildProcessTest, EndingAChildEndsItsGroupAndEscalatesPastTheGrace) {
  using vrx::host::ChildEnd;
  char folder[] = "/tmp/vrx-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string pidFile = std::string(folder) + "/sleeper";
  const struct {
    const char* script;
    bool escalates;
    int signal;
  } cases[] = {
      {"trap '' TERM; /usr/bin/sleep 30 & echo $! > PIDFILE; wait", true, SIGKILL},
      {"/usr/bin/sleep 30 & echo $! > PIDFILE; wait", false, SIGTERM},
  };
  for (const auto& c : cases) {
    std::string script = c.script;
    script.replace(script.find("PIDFILE"), 7, pidFile);
    ::unlink(pidFile.c_str());
    const pid_t pid = startShell(script);
    ASSERT_GT(pid, 0);
    pid_t sleeper = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(pidFile);
      return static_cast<bool>(in >> sleeper) && execd(sleeper);
    })) << script;
    bool escalated = !c.escalates;
    const auto begin = std::chrono::steady_clock::now();
    const ChildEnd e = vrx::host::endChild(pid, SIGTERM, 300ms, &escalated);
    EXPECT_EQ(escalated, c.escalates) << script;
    EXPECT_EQ(e.kind, ChildEnd::kKilled) << script;
    EXPECT_EQ(e.signal, c.signal) << script;
    if (c.escalates) {
      EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms) << script;
    }
    EXPECT_TRUE(eventually([&] { return !alive(sleeper); })) << script << ": the group's sleep outlived it";
  }
  ::unlink(pidFile.c_str());
  ::rmdir(folder);
}

}  // namespace
