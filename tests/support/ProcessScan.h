// The processes a test looks for in /proc: by an entry of their environment
// (a test gives its runners a TMPDIR of its own, which everything they
// start inherits), by parent, and a wait for a condition with a deadline.
// Tests that check that no process of a run outlives it use these.
#ifndef VRX_TEST_PROCESSSCAN_H
#define VRX_TEST_PROCESSSCAN_H

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vrx {
namespace test {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A field of /proc/PID/status ("State", "Name"), or "".
inline std::string procField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return std::string();
}

// Every process now but this one.
inline std::vector<pid_t> otherProcesses() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (proc != nullptr) {
    const dirent* e = readdir(proc);
    if (e == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid != getpid()) found.push_back(static_cast<pid_t>(pid));
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

// The live processes (zombies aside) whose environment holds `entry`.
inline std::vector<pid_t> processesWith(const std::string& entry) {
  std::vector<pid_t> found;
  for (pid_t pid : otherProcesses()) {
    const std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
    if (environ.find(std::string(1, '\0') + entry + '\0') == std::string::npos &&
        environ.compare(0, entry.size() + 1, entry + '\0') != 0)
      continue;
    if (procField(pid, "State").compare(0, 1, "Z") != 0) found.push_back(pid);
  }
  return found;
}

// True once `condition()` is, false when `limit` passed first.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A test's scratch folder with a TMPDIR of its own inside: every process the
// test's runners start inherits TMPDIR, so they are found by `marker`, and
// what the runner makes in $TMPDIR is seen in `tmp`. clear() kills what a
// failed test left and removes the folder.
struct OwnTmpScratch {
  std::string scratch, tmp, marker;
  bool make(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return false;
    scratch = pattern;
    tmp = scratch + "/tmp";
    marker = "TMPDIR=" + tmp;
    std::error_code failed;
    std::filesystem::create_directories(tmp, failed);
    return !failed;
  }
  void clear() {
    if (scratch.empty()) return;
    for (pid_t p : processesWith(marker)) kill(p, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
};

}  // namespace test
}  // namespace vrx

#endif
