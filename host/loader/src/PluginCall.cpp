/*
 * Tracks which plugin call each thread is in and mirrors the publishing thread's calls into a
 * CallRecord that another reader can follow. PluginCall objects form a per-thread stack through
 * m_outer; constructor and destructor update the record under a sequence count, which
 * readSettledCall uses to obtain a consistent snapshot and placeRecordedCall turns into a failure
 * report. The thread that calls publishCalls is the one writer of the call fields, while other
 * threads touch just the otherCode and otherCalls fields. Also kept here are the call an exception
 * escaped from, long waits outside, and the stack of a fatal signal.
 */
#include "vrx/host/PluginCall.h"

#include <time.h>

#include <cstdio>

#include "vrx/host/CallRecord.h"
#include "vrx/host/StackWalk.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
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

// Cuts the text to fit and always terminates it: with size 8, at most 7 characters are stored. A
// null text gives an empty string; size must be at least 1.
void copyText(std::atomic<char>* to, std::size_t size, const char* text) {
  std::size_t i = 0;
  for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) to[i].store(text[i], std::memory_order_release);
  to[i].store('\0', std::memory_order_release);
}

// An update of the call fields, between an odd and the next even count of
// the record's sequence (CallRecord.h); only the publishing thread writes.
// Every field is stored with release and loaded with acquire: a reader that
// saw a new value also sees the odd count after it (no fences, which the
// thread sanitizer does not follow).
class Update {
 public:
  explicit Update(CallRecord* record) : m_record(record) {
    // From 6 the count goes to 7 and then 8; from a leftover 7 it stays 7 and then becomes 8, so
    // it is even again after the update.
    m_odd = record->sequence.load(std::memory_order_relaxed) | 1;  // odd even if a wild write left it odd
    record->sequence.store(m_odd, std::memory_order_relaxed);
  }
  ~Update() { m_record->sequence.store(m_odd + 1, std::memory_order_release); }
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

 private:
  CallRecord* m_record;
  std::uint64_t m_odd;
};

// The innermost call of the publishing thread, into the record.
void publish(CallRecord* record, const PluginCall* call) {
  record->code.store(call != nullptr ? call->code() : nullptr, std::memory_order_release);
  copyText(record->phase, CallRecord::kPhaseBytes, call != nullptr ? call->phase() : nullptr);
  copyText(record->named, CallRecord::kNamedBytes, call != nullptr ? call->plugin() : nullptr);
}
}  // namespace

// m_uncaught keeps the number of exceptions in flight at entry, so that the destructor can tell an
// exception leaving this call from one that was already unwinding.
PluginCall::PluginCall(const char* phase, const void* code, const char* plugin)
    : m_phase(phase), m_code(code), m_plugin(plugin), m_uncaught(std::uncaught_exceptions()), m_outer(t_current) {
  t_current = this;
  CallRecord* record = g_record.load(std::memory_order_relaxed);
  if (record == nullptr) return;
  if (t_publishes) {
    {
      Update update(record);
      publish(record, this);
      // The top fields describe the outermost call and are not cleared when it ends; nested calls
      // leave them alone.
      if (m_outer == nullptr) {
        record->topCode.store(code, std::memory_order_release);
        copyText(record->topPhase, CallRecord::kPhaseBytes, phase);
        copyText(record->topNamed, CallRecord::kNamedBytes, plugin);
      }
      record->depth.fetch_add(1, std::memory_order_release);
      record->calls.fetch_add(1, std::memory_order_release);
    }
    // Entered from the host's own code: a step of the run, counted after the
    // call, so that a reader who sees the step sees the call too.
    if (m_outer == nullptr) record->steps.fetch_add(1, std::memory_order_release);
  } else {
    // Other threads stay out of the sequence count, which allows a single writer; among several of
    // them the last one to enter sets otherCode.
    record->otherCode.store(code, std::memory_order_relaxed);
    record->otherCalls.fetch_add(1, std::memory_order_release);
  }
}

PluginCall::~PluginCall() {
  t_current = m_outer;
  if (CallRecord* record = g_record.load(std::memory_order_relaxed)) {
    if (t_publishes) {
      {
        Update update(record);
        // The enclosing call becomes the published one again; with none, the code is null and both
        // texts are empty.
        publish(record, m_outer);
        record->depth.fetch_sub(1, std::memory_order_release);
      }
      if (m_outer == nullptr) record->steps.fetch_add(1, std::memory_order_release);
    } else {
      record->otherCalls.fetch_sub(1, std::memory_order_release);
    }
  }
  // Entered with 1 exception in flight and left with 2, the call was ended by a new one. Unwinding
  // destroys the innermost call first, so t_escaped keeps that one and stops outer calls from
  // overwriting it.
  if (std::uncaught_exceptions() > m_uncaught && !t_escaped) {
    t_escaped = true;
    t_escapedCall.phase = m_phase;
    t_escapedCall.code = m_code;
    t_escapedCall.plugin = m_plugin != nullptr ? m_plugin : "";
  }
}

const PluginCall* PluginCall::current() { return t_current; }

// Every thread's call sets g_time, but the record follows only on the publishing thread. A step is
// counted just when the value differs from the recorded one, so setting the same time twice adds
// none.
void PluginCall::setTime(std::uint64_t now) {
  g_time.store(now, std::memory_order_relaxed);
  if (!t_publishes) return;  // the record has one writer: the publishing thread
  if (CallRecord* record = g_record.load(std::memory_order_relaxed)) {
    bool moved;
    {
      Update update(record);
      moved = record->time.exchange(now, std::memory_order_acq_rel) != now;
    }
    if (moved) record->steps.fetch_add(1, std::memory_order_release);  // virtual time moved on
  }
}

std::uint64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// m_counted remembers the decision for the destructor, so t_outside goes down only where it went
// up. Of nested waits, the outermost alone sets the start time.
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
  // Waits shorter than kLongWaitNs are dropped. The first test keeps the unsigned subtraction from
  // wrapping.
  if (now > since && now - since >= CallRecord::kLongWaitNs)
    record->outsideNs.fetch_add(now - since, std::memory_order_release);
  // Zero marks that no wait is in progress.
  record->outsideSince.store(0, std::memory_order_release);
}

std::uint64_t PluginCall::time() { return g_time.load(std::memory_order_relaxed); }

// Affects this thread's stack of calls only; the depth and the call in the record stay as they
// are.
void PluginCall::forgetAll() { t_current = nullptr; }

// Leaves *call untouched when it returns false. Reading does not reset the state: until
// clearEscapedCall runs, later escapes on this thread are not noted.
bool escapedCall(EscapedCall* call) {
  if (!t_escaped) return false;
  *call = t_escapedCall;
  return true;
}

void clearEscapedCall() { t_escaped = false; }

// Call it from inside a catch handler: the bare rethrow terminates the process when no exception
// is being handled.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Call it while no PluginCall is open, because a destructor subtracts from the depth of the record
// current at that moment. The flag is per thread, so detaching with null belongs on the thread
// that attached.
void publishCalls(CallRecord* record) {
  t_publishes = record != nullptr;
  // Stored before the pointer is released, so whoever acquires the record also sees the current
  // time in it.
  if (record != nullptr) record->time.store(g_time.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_record.store(record, std::memory_order_release);
}

CallRecord* publishedCalls() { return g_record.load(std::memory_order_acquire); }

namespace {
// The frames of a fatal signal's stack into the record, folded and bounded.
struct Recording {
  CallRecord* record;
  std::uint32_t plugins;
  std::uint32_t count = 0;
  std::uint64_t leftOut = 0;
};

// Keeps the faulting address whatever it belongs to, then only addresses inside recorded plugins.
// A fault at F with plugin frames A, A, A, B becomes F, A with 2 repeats, B, so deep recursion
// takes one entry.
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
  // Needing more than one entry keeps the first, normally the fault address, from being folded
  // into. Folding is tried before the limit, so a run of the last entry still counts when the
  // table is full.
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
  // The count is clipped to kMaxPlugins, so recordFrame cannot index past the plugins array.
  Recording r{record, std::min<std::uint32_t>(record->pluginCount.load(std::memory_order_acquire),
                                              static_cast<std::uint32_t>(CallRecord::kMaxPlugins))};
  walkInterruptedStack(pc, &recordFrame, &r);
  record->framesLeftOut.store(r.leftOut, std::memory_order_relaxed);
  // Stored last with release: a reader that acquires the count also sees the frames and
  // framesLeftOut.
  record->frameCount.store(r.count, std::memory_order_release);
}

// On false the snapshot may hold a mix of two updates and must not be used.
bool readSettledCall(const CallRecord& record, CallSnapshot* snapshot, int tries) {
  for (int i = 0; i < tries; ++i) {
    // The first 100 tries spin; with tries at 102, only the last two sleep.
    if (i >= 100) std::this_thread::sleep_for(std::chrono::microseconds(50));  // the writer may be descheduled
    const std::uint64_t before = record.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    constexpr auto kAcquire = std::memory_order_acquire;  // each field before the second count
    snapshot->calls = record.calls.load(kAcquire);
    snapshot->depth = record.depth.load(kAcquire);
    snapshot->time = record.time.load(kAcquire);
    snapshot->code = record.code.load(kAcquire);
    for (std::size_t c = 0; c < CallRecord::kPhaseBytes; ++c) snapshot->phase[c] = record.phase[c].load(kAcquire);
    for (std::size_t c = 0; c < CallRecord::kNamedBytes; ++c) snapshot->named[c] = record.named[c].load(kAcquire);
    snapshot->topCode = record.topCode.load(kAcquire);
    for (std::size_t c = 0; c < CallRecord::kPhaseBytes; ++c) snapshot->topPhase[c] = record.topPhase[c].load(kAcquire);
    for (std::size_t c = 0; c < CallRecord::kNamedBytes; ++c) snapshot->topNamed[c] = record.topNamed[c].load(kAcquire);
    // A count of 8 before and after means that no update overlapped the copy; 8 and then 10 means
    // one did, and the copy is taken again.
    if (record.sequence.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

void placeRecordedCall(const CallRecord& record, const CallSnapshot& snapshot, FailureRecord* failure) {
  if (snapshot.depth == 0) {
    failure->call = FailureRecord::kNoPluginCall;
    return;
  }
  failure->call = FailureRecord::kPluginCall;
  failure->time = snapshot.time;
  char named[CallRecord::kNamedBytes];
  // The bytes are copied and terminated locally, so strrchr stops within the buffer whatever the
  // record held.
  std::memcpy(named, snapshot.named, sizeof named);
  named[sizeof named - 1] = '\0';
  char phase[CallRecord::kPhaseBytes];
  std::memcpy(phase, snapshot.phase, sizeof phase);
  phase[sizeof phase - 1] = '\0';
  setName(failure->phase, sizeof failure->phase, phase);
  if (named[0] != '\0') {
    // A path is cut to its file name: "/opt/p/libx.so" gives "libx.so".
    const char* name = std::strrchr(named, '/');
    setName(failure->plugin, sizeof failure->plugin, name != nullptr ? name + 1 : named);
    return;
  }
  // "(unknown)" unless its code is a loaded plugin's.
  setName(failure->plugin, sizeof failure->plugin, recordedPluginOf(record, snapshot.code).c_str());
}

void placeRecordedCall(const CallRecord& record, FailureRecord* failure) {
  CallSnapshot snapshot;
  if (readSettledCall(record, &snapshot)) placeRecordedCall(record, snapshot, failure);
  else failure->call = FailureRecord::kUnsettledCall;
}

bool takeChildFailure(const CallRecord& record, FailureRecord* failure) {
  // The acquire load comes before the copy, so the failure is read only once its state says it is
  // written; otherwise *failure is left as it was.
  if (record.failureState.load(std::memory_order_acquire) != CallRecord::kFailureWritten) return false;
  std::memcpy(failure, &record.failure, sizeof *failure);
  // Checks the caller's copy, which later writes to the record cannot change.
  checkRecord(failure);
  return true;
}

std::string recordedPluginOf(const CallRecord& record, const void* code) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(code);
  const std::uint32_t n = std::min<std::uint32_t>(record.pluginCount.load(), CallRecord::kMaxPlugins);
  for (std::uint32_t i = 0; i < n; ++i) {
    const CallRecord::Plugin& plugin = record.plugins[i];
    // The range is half open: with begin 0x1000 and end 0x3000, 0x1000 matches and 0x3000 does
    // not. The first match wins, and no match gives an empty string.
    if (at < plugin.begin || at >= plugin.end) continue;
    char name[sizeof plugin.name];
    std::memcpy(name, plugin.name, sizeof name);
    name[sizeof name - 1] = '\0';
    char shown[sizeof name];
    setName(shown, sizeof shown, name);
    return shown;
  }
  return std::string();
}

}  // namespace host
}  // namespace vrx
