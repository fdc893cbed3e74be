// Runs the vrx-runner executable as a separate process for the end-to-end
// tests: stdout and stderr go to files, a time limit kills a run that hangs,
// and the exit code, peak memory and wall time are kept.
#ifndef VRX_TESTS_RUNNERPROCESS_H
#define VRX_TESTS_RUNNERPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vrx {
namespace test {

const std::string kRunner = VRX_RUNNER;
const std::string kPlugins = VRX_PLUGIN_DIR;
const std::string kFixtures = VRX_FIXTURE_DIR;
const std::string kExamples = VRX_EXAMPLES_DIR;

struct Outcome {
  int exit = -1;
  bool timedOut = false;
  std::string out, err;
  long peakKb = 0;
  double seconds = 0;
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the runner with `args` (after the runner's own path), its stdout
// (and with `withStderr` its stderr too) into a pipe whose reading end is
// `*out`; `errPath`, when given, takes its stderr instead; `environment`
// adds NAME=VALUE entries. The process id, -1 when it could not be started.
inline pid_t startRunner(const std::vector<std::string>& args, int* out, bool withStderr = false,
                         const std::string& errPath = std::string(),
                         const std::vector<std::string>& environment = {}) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  std::vector<std::string> all{kRunner};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 1);
    if (withStderr) dup2(ends[1], 2);
    if (!errPath.empty()) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      close(err);
    }
    close(ends[0]);
    close(ends[1]);
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(ends[1]);
  *out = ends[0];
  return pid;
}

// A resource limit the runner starts with (setrlimit's resource, and the
// value for both its soft and hard limit).
struct Limit {
  int resource;
  rlim_t value;
};

// Waits up to `limit` for `pid` to end: its exit code, 128 + the signal
// that ended it, or -1 (the process is then killed).
inline int waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ended != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the runner with `args`, stdout and stderr to files, killed after
// `limitSeconds`, under `limits`. `closedFd` (0, 1 or 2) is closed when the
// runner starts.
inline Outcome runRunner(const std::vector<std::string>& args, const std::string& scratch, int limitSeconds = 20,
                         const std::vector<std::string>& environment = {}, int closedFd = -1,
                         const std::vector<Limit>& limits = {}) {
  Outcome o;
  const std::string outFile = scratch + "/runner.out", errFile = scratch + "/runner.err";
  std::vector<std::string> all{kRunner};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int none = ::open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(none, 0);
    for (int fd : {out, err, none}) ::close(fd);
    if (closedFd >= 0) ::close(closedFd);
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    for (const Limit& l : limits) {
      const struct rlimit both = {l.value, l.value};
      if (setrlimit(static_cast<__rlimit_resource_t>(l.resource), &both) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limitSeconds)) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      o.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.peakKb = usage.ru_maxrss;
  o.out = readAll(outFile);
  o.err = readAll(errFile);
  return o;
}

}  // namespace test
}  // namespace vrx

#endif
