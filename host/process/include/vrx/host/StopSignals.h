// The runner's stop signals, SIGINT, SIGTERM and SIGHUP (a terminal's
// interrupt and hang-up, a service manager's termination), taken the same
// way in every process of the runner: the supervisor, the served child and
// the explorer. They are blocked, in every thread (StopSignalBlock before
// the first thread starts, so that each inherits the mask), and taken by a
// wait (takeStop, or StopSignalThread's thread), never by a handler: a
// sanitizer runtime puts a handler off until the thread the kernel picked
// enters one of its interceptors, which a thread of its own never does, so
// a stop could wait for ever. A child started by the process layer starts
// with them unblocked and at their defaults.
//
// Threads: StopSignalBlock on the thread whose mask it sets (the main
// thread, before any other); takeStop on any thread that has them blocked.
#ifndef VRX_HOST_STOPSIGNALS_H
#define VRX_HOST_STOPSIGNALS_H

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace vrx {
namespace host {

// SIGINT, SIGTERM, SIGHUP.
sigset_t stopSignalSet();

// Blocks the stop signals (and with `children` SIGCHLD, so that takeStop
// can wake for a child's end) in the calling thread while it lives; at its
// end a stop that came after the last look is dropped (there is nothing
// left to stop) and the mask is as it was.
class StopSignalBlock {
 public:
  explicit StopSignalBlock(bool children = false);
  ~StopSignalBlock();
  StopSignalBlock(const StopSignalBlock&) = delete;
  StopSignalBlock& operator=(const StopSignalBlock&) = delete;

 private:
  sigset_t m_blocked, m_before;
};

// A stop that came, waiting up to `wait` for one; 0 when none came (or,
// under a StopSignalBlock with children, a child changed first).
int takeStop(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// A thread that takes the stops for a process whose other threads do
// something else (the served child): `onStop(signal)` on each. Block the
// stop signals first.
class StopSignalThread {
 public:
  explicit StopSignalThread(std::function<void(int)> onStop);
  ~StopSignalThread();
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

 private:
  std::atomic<bool> m_done{false};
  std::thread m_waiter;
};

}  // namespace host
}  // namespace vrx

#endif
