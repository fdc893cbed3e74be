// The one way the runner starts, waits for and ends a child process: the
// supervised run (a fork of the runner, before any thread exists), an
// explorer's run and the viewer's trial (another program, started from a
// process that has threads).
//
// A started child
//   - holds only the descriptors handed to it (its standard three and the
//     ChildSetup's list); every other descriptor of the parent is closed,
//     close-on-exec or not (a library's socket, a plugin's file);
//   - starts with an empty signal mask and the default dispositions of
//     SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT and the job-control stops
//     (a program: of every signal, SIGPIPE too), whatever the thread that
//     started it blocked or the process ignored. A fork keeps SIGPIPE as the
//     runner set it: it runs the runner's own code;
//   - leads a process group of its own, so that what it starts is ended with
//     it, and a kill(0, ...) inside it reaches no one above it;
//   - dies with the thread that started it (PR_SET_PDEATHSIG, SIGKILL):
//     start it from a thread that outlives it. A parent that died before the
//     tie was made is seen, and the child ends at once.
//
// waitChild turns every way a child changes (exit, signal, stop, continue,
// or no longer there to wait for) into one ChildEnd. endChildren ends
// children as whole groups: a signal, a grace period, then SIGKILL.
//
// Threads: any thread, except startChild in fork mode (see there). Every
// function here but the start of a program and endChildren is
// async-signal-safe: startProgram with prepared arguments may be called
// from a fatal-signal handler.
#ifndef VRX_HOST_CHILDPROCESS_H
#define VRX_HOST_CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vrx {
namespace host {

// How long a child asked to stop has before it is killed.
constexpr std::chrono::milliseconds kStopGrace{2000};

struct ChildSetup {
  static constexpr int kInherit = -1;  // a standard descriptor the child shares with its parent
  static constexpr int kMaxHandOver = 8;
  struct HandOver {
    int child;   // its number in the child
    int parent;  // the parent's descriptor that becomes it
  };
  // The parent's descriptors that become the child's 0, 1 and 2.
  int in = kInherit, out = kInherit, err = kInherit;
  // Further descriptors, each at the number the child expects it under.
  HandOver handOver[kMaxHandOver] = {};
  int handOverCount = 0;
  // A fork only: keep every other descriptor as it is (the supervised run
  // writes the trace the runner opened before it forked).
  bool keepDescriptors = false;
  // Off only for the sweeper (Sweeper.h), which is there to outlive it.
  bool dieWithParent = true;

  bool give(int childFd, int parentFd) {
    if (handOverCount == kMaxHandOver) return false;
    handOver[handOverCount++] = {childFd, parentFd};
    return true;
  }
};

// The program `argv[0]` (a path; `envp` null: this process's environment)
// started as `setup` says: its process id, or -1 with *error (when given)
// set to the errno of what failed, the program's exec included. Nothing is
// allocated: the arrays are the caller's, null-terminated.
pid_t startProgram(const ChildSetup& setup, char* const argv[], char* const envp[], int* error = nullptr);

// A fork set up as `setup` says, which then goes on in the caller's code:
// the child's process id in the parent, 0 in the child, -1 with *error set.
// Call it while this process has one thread: the child runs on with
// everything the parent had (allocator, streams, handlers).
pid_t startFork(const ChildSetup& setup, int* error = nullptr);

// The descriptor number a program started with a descriptor handed over
// finds it as (the runner's --outcome-fd 3).
constexpr int kHandedOverFd = 3;

// `args[0]` run with `args`, its standard input /dev/null, its output and
// errors into the files named (made or emptied, "/dev/null" to drop them);
// its process id, or -1 when it could not be started. `handOver`, when not
// -1, becomes the program's descriptor kHandedOverFd.
pid_t startProgram(std::vector<std::string> args, const std::string& outPath, const std::string& errPath,
                   int handOver = -1);

// How a child is, as a wait saw it.
struct ChildEnd {
  enum Kind {
    kRunning,    // no change (a wait that does not block)
    kExited,     // `code` is its exit code
    kKilled,     // `signal` ended it
    kStopped,    // `signal` stopped it (job control, a debugger); it may go on
    kContinued,  // it went on after a stop
    kLost,       // not there to wait for: reaped by someone else (SIGCHLD ignored) or never ours
  };
  Kind kind = kRunning;
  int code = 0;
  int signal = 0;

  bool ended() const { return kind == kExited || kind == kKilled || kind == kLost; }
  // A shell's view of it: the exit code, 128 + the signal, -1 when lost.
  int shellCode() const { return kind == kExited ? code : kind == kKilled ? 128 + signal : -1; }
};

enum class Wait { kPoll, kBlock };

// What became of `pid` (-1: of any child, whose id goes to *which). A
// polling wait on a child that has not changed gives kRunning. A child that
// ended takes the rest of its process group with it (SIGKILL), killed
// before the child is reaped, while its id is still its own.
ChildEnd waitChild(pid_t pid, Wait how, pid_t* which = nullptr);

// What became of the child `pid` within `limit`: kRunning when nothing did.
// Sleeps on the child's end (a pidfd) where the kernel has one.
ChildEnd waitChildFor(pid_t pid, std::chrono::milliseconds limit);

// Sends `signal` to the process group `pid` leads, and SIGCONT after it, so
// that a stopped group takes it. False when no such group is left.
bool signalChild(pid_t pid, int signal);

// Ends the children `pids` (each the leader of its group) as whole groups:
// `signal` to each group, up to `grace` for each leader to end, then
// SIGKILL to the groups of those still there (and, as with every wait, to
// what else a group holds when its leader ends). Children of this process
// are reaped; `ends` (when given) receives how each ended, in order, and
// `escalated` whether any had to be killed. `whileWaiting` is called every
// few milliseconds of the grace (the supervisor relays the child's stderr).
void endChildren(const std::vector<pid_t>& pids, int signal, std::chrono::milliseconds grace,
                 std::vector<ChildEnd>* ends = nullptr, bool* escalated = nullptr,
                 const std::function<void()>& whileWaiting = {});
ChildEnd endChild(pid_t pid, int signal, std::chrono::milliseconds grace, bool* escalated = nullptr,
                  const std::function<void()>& whileWaiting = {});

// Makes this process the reaper of its descendants whose parents ended
// (PR_SET_CHILD_SUBREAPER): a daemon a run started becomes this process's
// child instead of init's, so that endEscaped can end it.
bool adoptOrphans();

// Kills (SIGKILL) and reaps every child this process still has, and what
// those leave behind, for up to `limit`: after the last child it started
// is over, the processes that escaped its group (a setsid daemon). Only for
// a process whose every child is to end: the supervisor, the explorer.
void endEscaped(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace host
}  // namespace vrx

#endif
