// The main-task dispatcher: runs MainTask objects one after the other on the
// main task. post/postDelayed/remove may be called from any thread.
#ifndef VRX_OSAL_MAINTASKDISPATCHER_H
#define VRX_OSAL_MAINTASKDISPATCHER_H

#include <cstdint>

#include "vrx/osal/MainTask.h"
#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {
namespace osal {

class MainTaskDispatcher : public InterfaceBase {
 public:
  static const char* catalogName() { return "vrx::osal::MainTaskDispatcher"; }
  ~MainTaskDispatcher() override = default;

  // Queue the task to run as soon as possible; the task is not owned.
  virtual int post(MainTask* task, int priority) = 0;
  // Queue the task to run `delay` time units from now.
  virtual int postDelayed(MainTask* task, std::uint32_t delay, int priority) = 0;
  // Withdraw a queued task; false when it was not queued.
  virtual bool remove(MainTask* task) = 0;
  virtual void reservedSlot4() {}
  virtual void reservedSlot5() {}
  virtual void reservedSlot6() {}
  // Returns once no task is running on the main task (at once on it).
  virtual void sync() = 0;
};

}  // namespace osal
}  // namespace vrx

#endif
