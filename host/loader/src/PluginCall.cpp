#include "vrx/host/PluginCall.h"

#include <time.h>

#include <cstdio>

#include "vrx/host/CallRecord.h"
#include "vrx/host/StackWalk.h"

#include <atomic>
#include <algorithm>
#include <exception>
#include <stdexcept>

namespace vrx {
namespace host {

namespace {
std::atomic<std::uint64_t> g_time{0};
thread_local const PluginCall* t_current = nullptr;
thread_local bool t_escaped = false;
thread_local EscapedCall t_escapedCall;
std::atomic<CallRecord*> g_record{nullptr};
thread_local bool t_publishes = false;  // the thread publishCalls was called on
thread_local int t_outside = 0;  // OutsideWaits on the publishing thread's stack

void copyText(char* to, std::size_t size, const char* text) {
  std::size_t i = 0;
  for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) to[i] = text[i];
  to[i] = '\0';
}

// The innermost call of the publishing thread, into the record.
void publish(CallRecord* record, const PluginCall* call) {
  record->code.store(call != nullptr ? call->code() : nullptr, std::memory_order_relaxed);
  copyText(record->phase, sizeof record->phase, call != nullptr ? call->phase() : nullptr);
  copyText(record->named, sizeof record->named, call != nullptr ? call->plugin() : nullptr);
}
}  // namespace

std::uint64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

PluginCall::PluginCall(const char* phase, const void* code, const char* plugin)
    : m_phase(phase), m_code(code), m_plugin(plugin), m_uncaught(std::uncaught_exceptions()), m_outer(t_current) {
  t_current = this;
  CallRecord* record = g_record.load(std::memory_order_relaxed);
  if (record == nullptr) return;
  if (t_publishes) {
    publish(record, this);
    if (m_outer == nullptr) {
      record->topCode.store(code, std::memory_order_relaxed);
      copyText(record->topPhase, sizeof record->topPhase, phase);
      copyText(record->topNamed, sizeof record->topNamed, plugin);
    }
    record->depth.fetch_add(1, std::memory_order_relaxed);
    record->calls.fetch_add(1, std::memory_order_release);
    // Entered from the host's own code: a step of the run, counted after the
    // call, so that a reader who sees the step sees the call too.
    if (m_outer == nullptr) record->steps.fetch_add(1, std::memory_order_release);
  } else {
    record->otherCode.store(code, std::memory_order_relaxed);
    record->otherCalls.fetch_add(1, std::memory_order_release);
  }
}

PluginCall::~PluginCall() {
  t_current = m_outer;
  if (CallRecord* record = g_record.load(std::memory_order_relaxed)) {
    if (t_publishes) {
      publish(record, m_outer);
      record->depth.fetch_sub(1, std::memory_order_release);
      if (m_outer == nullptr) record->steps.fetch_add(1, std::memory_order_release);
    } else {
      record->otherCalls.fetch_sub(1, std::memory_order_release);
    }
  }
  if (std::uncaught_exceptions() > m_uncaught && !t_escaped) {
    t_escaped = true;
    t_escapedCall.phase = m_phase;
    t_escapedCall.code = m_code;
    t_escapedCall.plugin = m_plugin != nullptr ? m_plugin : "";
  }
}

const PluginCall* PluginCall::current() { return t_current; }

void PluginCall::setTime(std::uint64_t now) {
  g_time.store(now, std::memory_order_relaxed);
  if (CallRecord* record = g_record.load(std::memory_order_relaxed)) {
    if (record->time.exchange(now, std::memory_order_relaxed) != now)
      record->steps.fetch_add(1, std::memory_order_release);  // virtual time moved on
  }
}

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

void publishCalls(CallRecord* record) {
  t_publishes = record != nullptr;
  if (record != nullptr) record->time.store(g_time.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_record.store(record, std::memory_order_release);
}

CallRecord* publishedCalls() { return g_record.load(std::memory_order_acquire); }

OutsideWait::OutsideWait() : m_counted(t_publishes && g_record.load(std::memory_order_relaxed) != nullptr) {
  if (m_counted && t_outside++ == 0)
    g_record.load(std::memory_order_relaxed)->outsideSince.store(monotonicNs(), std::memory_order_release);
}

OutsideWait::~OutsideWait() {
  if (!m_counted || --t_outside != 0) return;
  CallRecord* record = g_record.load(std::memory_order_relaxed);
  if (record == nullptr) return;
  const std::uint64_t since = record->outsideSince.load(std::memory_order_relaxed);
  const std::uint64_t now = monotonicNs();
  if (now > since && now - since >= CallRecord::kLongWaitNs)
    record->outsideNs.fetch_add(now - since, std::memory_order_release);
  record->outsideSince.store(0, std::memory_order_release);
}

namespace {
// The frames of a fatal signal's stack into the record, folded and bounded.
struct Recording {
  CallRecord* record;
  std::uint32_t plugins;
  std::uint32_t count = 0;
  std::uint64_t leftOut = 0;
};

bool recordFrame(std::uintptr_t address, bool returnAddress, void* context) {
  Recording& r = *static_cast<Recording*>(context);
  CallRecord& record = *r.record;
  if (!returnAddress && r.count == 0) {
    record.frames[r.count++] = {address, 0};  // where it faulted, in whatever code
    return true;
  }
  bool inPlugin = false;
  for (std::uint32_t p = 0; p < r.plugins && !inPlugin; ++p)
    inPlugin = address >= record.plugins[p].begin && address < record.plugins[p].end;
  if (!inPlugin) return true;
  if (r.count > 1 && record.frames[r.count - 1].address == address) {
    ++record.frames[r.count - 1].repeats;
  } else if (r.count < CallRecord::kMaxFrames) {
    record.frames[r.count++] = {address, 0};
  } else {
    ++r.leftOut;
  }
  return true;
}

bool warmFrame(std::uintptr_t, bool, void* context) { return ++*static_cast<int*>(context) < 2; }
}  // namespace

void prepareBacktrace() {
  int frames = 0;
  walkInterruptedStack(nullptr, &warmFrame, &frames);  // binds the unwinder now, not inside a signal handler
}

void recordBacktrace(const void* pc) {
  CallRecord* record = g_record.load(std::memory_order_acquire);
  if (record == nullptr) return;
  Recording r{record, std::min<std::uint32_t>(record->pluginCount.load(std::memory_order_acquire),
                                              static_cast<std::uint32_t>(CallRecord::kMaxPlugins))};
  walkInterruptedStack(pc, &recordFrame, &r);
  record->framesLeftOut.store(r.leftOut, std::memory_order_relaxed);
  record->frameCount.store(r.count, std::memory_order_release);
}

void markReported() {
  if (CallRecord* record = g_record.load(std::memory_order_acquire)) record->state.store(CallRecord::kReported);
}

namespace {
// The name of the plugin whose code holds `code`, "(unknown)" when none does.
std::string pluginName(const CallRecord& record, const void* code) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(code);
  const std::uint32_t n = std::min<std::uint32_t>(record.pluginCount.load(), CallRecord::kMaxPlugins);
  std::string name = "(unknown)";
  for (std::uint32_t i = 0; i < n; ++i)
    if (at >= record.plugins[i].begin && at < record.plugins[i].end) name = record.plugins[i].name;
  return name;
}

std::string describeCall(const CallRecord& record, const void* code, const char* phase, const char* named) {
  std::string name;
  if (named[0] != '\0') {
    name = named;
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  } else {
    name = pluginName(record, code);
  }
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return "plugin " + name + ", in " + std::string(phase) + ", at t=" + std::to_string(record.time.load());
}
}  // namespace

std::string describeRecordedCall(const CallRecord& record) {
  if (record.depth.load() == 0) return "no plugin call";
  return describeCall(record, record.code.load(), record.phase, record.named);
}

std::string describeRecordedTopCall(const CallRecord& record) {
  if (record.depth.load() == 0) return "no plugin call";
  return describeCall(record, record.topCode.load(), record.topPhase, record.topNamed);
}

std::string recordedPluginOf(const CallRecord& record, const void* code) {
  const std::string name = pluginName(record, code);
  return name == "(unknown)" ? std::string() : "plugin " + name;
}

}  // namespace host
}  // namespace vrx
