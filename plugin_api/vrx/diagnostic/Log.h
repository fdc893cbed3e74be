// The host's log service. `log` is printf-style; plugins log at level 2.
// Callable from any thread.
#ifndef VRX_DIAGNOSTIC_LOG_H
#define VRX_DIAGNOSTIC_LOG_H

#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {
namespace diagnostic {

/// The level every plugin logs at.
constexpr int kPluginLogLevel = 2;

/// The host's log service; any thread.
class Log : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::diagnostic::Log"; }
  ~Log() override = default;

  virtual void reservedSlot1() {}  ///< Placeholder that keeps the later slots in place.
  /// Logs one line at `level` (kPluginLogLevel), printf-style.
  virtual void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
};

}  // namespace diagnostic
}  // namespace vrx

#endif
