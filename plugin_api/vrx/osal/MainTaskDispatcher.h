// The main-task dispatcher: runs MainTask objects one after the other on the
// main task. Delays are in the dispatcher's time unit, milliseconds.
//
// Threads: post, postDelayed, remove and sync may be called from any thread;
// the tasks run on the main task.
#ifndef VRX_OSAL_MAINTASKDISPATCHER_H
#define VRX_OSAL_MAINTASKDISPATCHER_H

#include <cstdint>

#include "vrx/osal/MainTask.h"
#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {
namespace osal {

/// The priority the plugins post their tasks with.
constexpr int kPluginTaskPriority = 16;

/// The host's main-task dispatcher: post, postDelayed, remove and sync from
/// any thread; the tasks run on the main task.
class MainTaskDispatcher : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::osal::MainTaskDispatcher"; }
  ~MainTaskDispatcher() override = default;

  /// Queue the task to run as soon as possible; the task is not owned.
  virtual int post(MainTask* task, int priority) = 0;
  /// Queue the task to run `delay` time units from now.
  virtual int postDelayed(MainTask* task, std::uint32_t delay, int priority) = 0;
  /// Withdraw a queued task; false when it was not queued.
  virtual bool remove(MainTask* task) = 0;
  virtual void reservedSlot4() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot5() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot6() {}  ///< Placeholder that keeps the later slots in place.
  /// Returns once no task is running on the main task (at once on it).
  virtual void sync() = 0;
};

}  // namespace osal
}  // namespace vrx

#endif
