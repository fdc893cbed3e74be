/*
 * Starts a program by its path with empty input, its output and error text going to two files, and
 * at most one further descriptor passed on.
 */
#include "vrx/host/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace vrx {
namespace host {

pid_t startProgram(std::vector<std::string> args, const std::string& outPath, const std::string& errPath,
                   int handOver) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  // The pointers lead into `args`, taken by value, so the strings must stay unchanged until the
  // spawn below.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (handOver >= 0) posix_spawn_file_actions_adddup2(&files, handOver, kHandedOverFd);  // a dup2 clears close-on-exec
  pid_t pid = -1;
  // Returns an error number instead of setting errno; argv[0] is used as a path, without a PATH
  // search.
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

}  // namespace host
}  // namespace vrx
