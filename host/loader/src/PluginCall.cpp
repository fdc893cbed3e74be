#include "vrx/host/PluginCall.h"

#include <atomic>
#include <exception>
#include <stdexcept>

namespace vrx {
namespace host {

namespace {
std::atomic<std::uint64_t> g_time{0};
thread_local const PluginCall* t_current = nullptr;
thread_local bool t_escaped = false;
thread_local EscapedCall t_escapedCall;
}  // namespace

PluginCall::PluginCall(const char* phase, const void* code, const char* plugin)
    : m_phase(phase), m_code(code), m_plugin(plugin), m_uncaught(std::uncaught_exceptions()), m_outer(t_current) {
  t_current = this;
}

PluginCall::~PluginCall() {
  t_current = m_outer;
  if (std::uncaught_exceptions() > m_uncaught && !t_escaped) {
    t_escaped = true;
    t_escapedCall.phase = m_phase;
    t_escapedCall.code = m_code;
    t_escapedCall.plugin = m_plugin != nullptr ? m_plugin : "";
  }
}

const PluginCall* PluginCall::current() { return t_current; }

void PluginCall::setTime(std::uint64_t now) { g_time.store(now, std::memory_order_relaxed); }
std::uint64_t PluginCall::time() { return g_time.load(std::memory_order_relaxed); }

void PluginCall::forgetAll() { t_current = nullptr; }

bool escapedCall(EscapedCall* call) {
  if (!t_escaped) return false;
  *call = t_escapedCall;
  return true;
}

void clearEscapedCall() { t_escaped = false; }

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace host
}  // namespace vrx
