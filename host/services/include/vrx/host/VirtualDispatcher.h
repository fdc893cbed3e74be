// The stand-in main-task dispatcher on a virtual clock (time units: virtual
// milliseconds). The host drives it: runUntil(t) runs every task due up to t
// in due order, ties in posting order, and moves the clock to each task's due
// time before running it. Nothing depends on the wall clock, so a model run
// is deterministic.
//
// A task is queued at most once: posting a task that is already queued keeps
// the queued entry (and its due time) and answers kAlreadyQueued. The
// priority argument is accepted and not used for ordering.
//
// post, postDelayed, remove and sync may be called from any thread; tasks run
// on the thread that calls runUntil (the main task).
#ifndef VRX_HOST_VIRTUALDISPATCHER_H
#define VRX_HOST_VIRTUALDISPATCHER_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "vrx/osal/MainTaskDispatcher.h"

namespace vrx {
namespace host {

class VirtualDispatcher : public osal::MainTaskDispatcher {
 public:
  static constexpr int kQueued = 0;
  static constexpr int kAlreadyQueued = 1;
  static constexpr int kRefused = -1;

  VirtualDispatcher();

  int post(osal::MainTask* task, int priority) override;
  int postDelayed(osal::MainTask* task, std::uint32_t delay, int priority) override;
  bool remove(osal::MainTask* task) override;
  // From the main task: returns at once. From another thread: waits until the
  // task running at the time of the call (if any) has finished.
  void sync() override;

  // Host side, main task only.
  std::uint64_t now() const;
  // Runs the earliest task due at or before `until`; false when there is none.
  bool runNext(std::uint64_t until);
  // Runs all tasks due up to `until`, then sets the clock to `until`.
  void runUntil(std::uint64_t until);
  // Tasks one virtual time may run before the clock counts as standing still
  // (a task that re-posts itself with no delay, forever): past it nothing
  // more runs, and stalled() answers the task that keeps the clock standing
  // (null while time moves): the one whose run posted the task that would
  // have run next (itself, for a task that re-posts itself; a task that
  // makes another plugin's handler post, through a datapool change, say),
  // else that next task.
  static constexpr std::uint64_t kMaxTasksAtOneTime = 1000000;
  const osal::MainTask* stalled() const;
  // The host ends the run where it is (a budget ran out): from now on
  // nothing more runs and the clock stays. Any thread.
  void halt();
  bool halted() const;
  std::size_t queued() const;
  // Due time of the earliest queued task; false when none is queued.
  bool nextDue(std::uint64_t* due) const;
  bool isQueued(const osal::MainTask* task) const;
  // Forgets every queued task without running it (shutdown).
  void discardAll();
  // The thread that runs tasks; set by the constructor, changeable by the host.
  void setMainThread(std::thread::id id);

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // due time, posting sequence
  mutable std::mutex m_mutex;
  std::condition_variable m_idle;
  struct Queued {
    osal::MainTask* task;
    const osal::MainTask* postedBy;  // the task running on the main task when it was posted, or null
  };
  std::map<Key, Queued> m_queue;
  std::map<const osal::MainTask*, Key> m_index;
  std::uint64_t m_now = 0;
  std::uint64_t m_sequence = 0;
  std::uint64_t m_runs = 0;  // tasks finished, for sync
  std::uint64_t m_tasksAtNow = 0;  // tasks run at m_now so far
  const osal::MainTask* m_stalled = nullptr;
  bool m_halted = false;
  bool m_running = false;
  const osal::MainTask* m_current = nullptr;  // the task running now, or null
  std::thread::id m_mainThread;
};

}  // namespace host
}  // namespace vrx

#endif
