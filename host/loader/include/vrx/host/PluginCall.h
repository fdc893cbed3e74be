// Marks a call from the host into plugin code, so that a failure inside it
// can be reported by name: which plugin, what the host was calling (the
// phase: "factory", "run", "main-task task", ...) and when.
//
// A PluginCall lives on the stack for the length of the call. An exception
// that unwinds through it is recorded as the escaped call (the innermost one
// wins); a fatal signal handler reads the call running on its thread.
//
// The plugin is named by an address inside its code (a function, or an
// object's table of virtual functions), resolved to the library that holds
// it, or by a name given directly when there is no code yet (loading).
//
// Threads: each thread has its own chain of calls; the escaped call is per
// thread as well.
#ifndef VRX_HOST_PLUGINCALL_H
#define VRX_HOST_PLUGINCALL_H

#include <cstdint>
#include <string>

namespace vrx {
namespace host {

class PluginCall {
 public:
  PluginCall(const char* phase, const void* code, const char* plugin = nullptr);
  ~PluginCall();
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;

  // The innermost call running on this thread, or null.
  static const PluginCall* current();
  // The model's virtual time (ms) of the calls now being made, for reports;
  // the host sets it before it calls plugins at a new time. Any thread.
  static void setTime(std::uint64_t now);
  static std::uint64_t time();
  // Forgets the calls of this thread: after an exception was caught at the
  // top, frames that unwound without running their cleanup may be left.
  static void forgetAll();

  const char* phase() const { return m_phase; }
  const void* code() const { return m_code; }
  const char* plugin() const { return m_plugin; }

 private:
  const char* m_phase;
  const void* m_code;
  const char* m_plugin;
  int m_uncaught;
  const PluginCall* m_outer;
};

// An address inside an object's code: its table of virtual functions.
inline const void* codeOf(const void* object) {
  return object != nullptr ? *static_cast<const void* const*>(object) : nullptr;
}

struct EscapedCall {
  std::string phase;
  const void* code = nullptr;
  std::string plugin;  // when named directly
};
// The innermost plugin call an exception escaped from on this thread since
// the last clearEscapedCall; false when none did.
bool escapedCall(EscapedCall* call);
void clearEscapedCall();

// The text of the exception being handled ("unknown exception" for one that
// is not a std::exception); only inside a catch block.
std::string currentExceptionText();

}  // namespace host
}  // namespace vrx

#endif
