// A component the host starts and stops. The host calls run and stop; what
// they do runs on the host's calling thread.
#ifndef VRX_LAUNCHER_RUNNABLE_H
#define VRX_LAUNCHER_RUNNABLE_H

#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {
namespace launcher {

class Runnable : public InterfaceBase {
 public:
  static const char* catalogName() { return "vrx::launcher::Runnable"; }
  ~Runnable() override = default;

  virtual void run() = 0;
  virtual void stop() = 0;
};

}  // namespace launcher
}  // namespace vrx

#endif
