#include "vrx/host/Sweeper.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "vrx/host/ChildProcess.h"

namespace vrx {
namespace host {

namespace {

// This process's end of the pipe to the sweeper (-1: none), and its id.
// Written once, by startSweeper, before any other thread exists.
int g_toSweeper = -1;
pid_t g_sweeper = -1;

// How often the sweeper looks whether the process it serves is still there
// (a plugin's fork may hold the pipe on, so its end alone does not say).
constexpr int kLookEveryMs = 50;

// The sweeper's life: reads what it is told until the process it serves is
// gone, then sweeps. Records are a kind letter, the text and a NUL.
[[noreturn]] void sweep(int from, pid_t served) {
  std::set<pid_t> groups;
  std::set<std::string> folders;
  std::string pending;
  for (;;) {
    pollfd fd{from, POLLIN, 0};
    const int ready = ::poll(&fd, 1, kLookEveryMs);
    if (ready > 0) {
      char buffer[PIPE_BUF];
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno != EINTR) break;
      if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string text = pending.substr(1, end - 1);
        switch (pending[0]) {
          case 'g': groups.insert(static_cast<pid_t>(std::atol(text.c_str()))); break;
          case 'G': groups.erase(static_cast<pid_t>(std::atol(text.c_str()))); break;
          case 'f': folders.insert(text); break;
          case 'F': folders.erase(text); break;
          default: break;
        }
      }
    }
    if (::getppid() != served) break;
  }
  for (pid_t group : groups)
    if (group > 1) ::kill(-group, SIGKILL);
  // A removal that meets a file still being made (a process of a group
  // just killed may not be gone yet) is tried again, a bounded number of
  // times.
  for (const std::string& folder : folders) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code failed;
      std::filesystem::remove_all(folder, failed);
      if (!std::filesystem::exists(folder, failed) && !failed) break;
      ::poll(nullptr, 0, 10);
    }
  }
  ::_exit(0);
}

void tell(char kind, const std::string& text) {
  if (g_toSweeper < 0 || text.size() + 2 > PIPE_BUF) return;
  std::string record(1, kind);
  record += text;
  record += '\0';
  ssize_t n;
  while ((n = ::write(g_toSweeper, record.data(), record.size())) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool startSweeper() {
  if (g_toSweeper >= 0) return true;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ChildSetup setup;
  setup.in = setup.out = setup.err = none;
  setup.give(3, pipe[0]);
  setup.dieWithParent = false;
  const pid_t served = ::getpid();
  const pid_t pid = none >= 0 ? startFork(setup) : -1;
  if (pid == 0) {
    // Only its own stop: the terminal's and the runner's are not its.
    for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGPIPE}) ::signal(signal, SIG_IGN);
    sweep(3, served);
  }
  ::close(pipe[0]);
  if (none >= 0) ::close(none);
  if (pid < 0) {
    ::close(pipe[1]);
    return false;
  }
  g_toSweeper = pipe[1];
  g_sweeper = pid;
  return true;
}

pid_t sweeperPid() { return g_sweeper; }

// Nothing allocated without a sweeper: a wait in a signal handler forgets groups too.
void sweepGroup(pid_t group) {
  if (g_toSweeper >= 0) tell('g', std::to_string(group));
}
void forgetGroup(pid_t group) {
  if (g_toSweeper >= 0) tell('G', std::to_string(group));
}
void sweepFolder(const std::string& path) { tell('f', path); }
void forgetFolder(const std::string& path) { tell('F', path); }

std::string makeTempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (::mkdtemp(&folder[0]) == nullptr) return std::string();
  sweepFolder(folder);
  return folder;
}

}  // namespace host
}  // namespace vrx
