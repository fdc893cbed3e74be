/*
 * Runs posted tasks one at a time on a virtual clock that moves only when tasks are run, never
 * with real time. The queue is ordered by due time, then by posting sequence, and an index from
 * task to key, kept in step with it under one mutex, finds a task for removal. The run loop takes
 * the first entry, moves the clock to its due time and executes it unlocked.
 */
#include "vrx/host/VirtualDispatcher.h"

#include "vrx/host/PluginCall.h"

namespace vrx {
namespace host {

VirtualDispatcher::VirtualDispatcher() : m_mainThread(std::this_thread::get_id()) {}

int VirtualDispatcher::post(osal::MainTask* task, int priority) { return postDelayed(task, 0, priority); }

// The priority has no effect. At time 100, posts with delays 5, 0 and 0 run as second, third,
// first.
int VirtualDispatcher::postDelayed(osal::MainTask* task, std::uint32_t delay, int /*priority*/) {
  if (task == nullptr) return kRefused;
  std::lock_guard<std::mutex> lock(m_mutex);
  // A repeated post keeps the first due time; a running task has already left the index, so it can
  // post itself again.
  if (m_index.count(task) != 0) return kAlreadyQueued;
  const Key key{m_now + delay, m_sequence++};
  // The thread check keeps another thread's post from being attributed to the task that happens to
  // be running.
  const bool fromRun = m_current != nullptr && std::this_thread::get_id() == m_mainThread;
  m_queue.emplace(key, Queued{task, fromRun ? m_current : nullptr});
  m_index.emplace(task, key);
  return kQueued;
}

bool VirtualDispatcher::remove(osal::MainTask* task) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_index.find(task);
  if (it == m_index.end()) return false;
  m_queue.erase(it->second);
  m_index.erase(it);
  return true;
}

void VirtualDispatcher::sync() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (std::this_thread::get_id() == m_mainThread || !m_running) return;
  // Waiting for the run count, not for m_running to clear, lets the caller return even if the next
  // task has started by the time it wakes.
  const std::uint64_t target = m_runs + 1;
  m_idle.wait(lock, [&] { return m_runs >= target; });
}

const osal::MainTask* VirtualDispatcher::stalled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stalled;
}

void VirtualDispatcher::halt() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_halted = true;
}

bool VirtualDispatcher::halted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_halted || m_stalled != nullptr;
}

std::uint64_t VirtualDispatcher::now() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_now;
}

bool VirtualDispatcher::runNext(std::uint64_t until) {
  osal::MainTask* task = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stalled != nullptr || m_halted || m_queue.empty() || m_queue.begin()->first.first > until) return false;
    auto first = m_queue.begin();
    task = first->second.task;
    // The count restarts only when time advances, so tasks that keep posting with delay 0 add up
    // until the limit stops the queue.
    if (first->first.first > m_now) {
      m_now = first->first.first;
      m_tasksAtNow = 0;
    }
    if (++m_tasksAtNow > kMaxTasksAtOneTime) {
      m_stalled = first->second.postedBy != nullptr ? first->second.postedBy : task;  // left queued: never run again
      return false;
    }
    m_index.erase(task);
    m_queue.erase(first);
    m_running = true;
    m_current = task;
  }
  // Run without the lock: the task may post itself again or remove others.
  {
    PluginCall::setTime(m_now);  // written on this thread only
    PluginCall call("main-task task", codeOf(task));
    task->execute();
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_current = nullptr;
    ++m_runs;
  }
  m_idle.notify_all();
  return true;
}

// From time 5 with one task due at 8, runUntil(20) runs it at 8 and leaves the clock at 20.
void VirtualDispatcher::runUntil(std::uint64_t until) {
  while (runNext(until)) {
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (until > m_now && m_stalled == nullptr && !m_halted) {  // time that stood still stays where it stood
    m_now = until;
    m_tasksAtNow = 0;
  }
}

bool VirtualDispatcher::nextDue(std::uint64_t* due) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_queue.empty()) return false;
  *due = m_queue.begin()->first.first;
  return true;
}

std::size_t VirtualDispatcher::queued() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

bool VirtualDispatcher::isQueued(const osal::MainTask* task) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_index.count(task) != 0;
}

void VirtualDispatcher::discardAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.clear();
  m_index.clear();
}

void VirtualDispatcher::setMainThread(std::thread::id id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mainThread = id;
}


}  // namespace host
}  // namespace vrx
