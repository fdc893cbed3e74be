// The sweeper: a small process that outlives the runner's process by a
// moment, to end what that one started when it gets no chance to do so
// itself (SIGKILL, a crash, a plugin that ended it). The process tells it
// the process groups it started and the folders it made, and that it ended
// or removed them; when the process is gone, the sweeper kills the groups
// still named (SIGKILL) and removes the folders, then ends. A child that
// only forks (the served session) shares its parent's sweeper; a program
// started (the trial's, an explorer's run) has none of its own until it
// starts one.
//
// The sweeper is forked, so it is started while the process has one thread;
// it leads a group of its own (a kill(0, ...) of a run's does not reach it)
// and holds no descriptor but its end of the pipe it is told through. When
// no sweeper runs, telling it is nothing.
//
// Threads: startSweeper on the only thread; the rest on any (each message
// is one write of less than PIPE_BUF bytes, whole in the pipe).
#ifndef VRX_HOST_SWEEPER_H
#define VRX_HOST_SWEEPER_H

#include <sys/types.h>

#include <string>

namespace vrx {
namespace host {

// Starts this process's sweeper, unless one runs for it already. False
// when none could be started (then nothing is swept).
bool startSweeper();
// The sweeper's process id, or -1 (not this process's to end).
pid_t sweeperPid();

void sweepGroup(pid_t group);
void forgetGroup(pid_t group);
// `path` and what it holds.
void sweepFolder(const std::string& path);
void forgetFolder(const std::string& path);

// A folder made in $TMPDIR (else /tmp) named `prefix` and six random
// characters, told to the sweeper: its path, or empty (errno set).
std::string makeTempFolder(const std::string& prefix);

}  // namespace host
}  // namespace vrx

#endif
