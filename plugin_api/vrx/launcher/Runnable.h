// A component the host starts and stops. The host calls run and stop; what
// they do runs on the host's calling thread.
#ifndef VRX_LAUNCHER_RUNNABLE_H
#define VRX_LAUNCHER_RUNNABLE_H

#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {
namespace launcher {

/// A component the host runs: made by its factory when the model runs,
/// started with run and stopped with stop before it is released.
class Runnable : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::launcher::Runnable"; }
  ~Runnable() override = default;

  /// Starts the component's work (posts tasks, adds listeners, loads items).
  virtual void run() = 0;
  /// Withdraws what the host would otherwise keep calling (tasks, listeners).
  virtual void stop() = 0;
};

}  // namespace launcher
}  // namespace vrx

#endif
