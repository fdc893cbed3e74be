// MainTask: a unit of work the main-task dispatcher runs. Not counted: the
// poster owns it and must keep it alive while it is queued. This is the one
// interface whose destructor is its last slot.
#ifndef VRX_OSAL_MAINTASK_H
#define VRX_OSAL_MAINTASK_H

#include <cstdint>

namespace vrx {
namespace osal {

/// A unit of work the main-task dispatcher runs; owned by whoever posts it.
class MainTask {
 public:
  /// Runs the task, on the main task.
  virtual void execute() = 0;
  /// For a host that drops the task without running it (this host never does).
  virtual void cancel() = 0;
  /// An identifier for the host's own use; 0xFFFF: none.
  virtual std::uint16_t id() { return 0xFFFF; }
  virtual ~MainTask() = default;
};

}  // namespace osal
}  // namespace vrx

#endif
