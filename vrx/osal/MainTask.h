// MainTask: a unit of work the main-task dispatcher runs. Not counted: the
// poster owns it and must keep it alive while it is queued. This is the one
// interface whose destructor is its last slot.
#ifndef VRX_OSAL_MAINTASK_H
#define VRX_OSAL_MAINTASK_H

#include <cstdint>

namespace vrx {
namespace osal {

class MainTask {
 public:
  virtual void execute() = 0;
  virtual void cancel() = 0;
  virtual std::uint16_t id() { return 0xFFFF; }
  virtual ~MainTask() = default;
};

}  // namespace osal
}  // namespace vrx

#endif
