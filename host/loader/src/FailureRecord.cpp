/*
 * Carries a failure from where it is noticed to where it is told: as a fixed-size record copied
 * into the supervisor's shared memory, or as one line on stderr. The formatting and field helpers
 * work in the caller's buffers and do not allocate, because the fatal signal handler uses them
 * too. The shared slot goes to the first failure, and a process without a supervisor prints at
 * most one line through reportFailure. Separately, the run's code may note a detailed record,
 * which runFailure gives back when the exit code and text it gets still match.
 */
#include "vrx/host/FailureRecord.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "vrx/host/CallRecord.h"
#include "vrx/host/ExitCodes.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace {

// Indexed by kind, so the order must follow the kind constants. A kind without an entry here would
// leave a null pointer, which failureKindFromName would compare with a string.
const char* const kKindNames[FailureRecord::kKinds] = {
    "none", "exception", "crash", "assertion", "not-created", "ended", "no-return",
    "memory-limit", "leak", "failure", "refused", "stopped", "lost"};

// The run's failure noted by the run's code (main task only).
FailureRecord g_noted;
bool g_haveNoted = false;

// Appends `text` to `out` at `*at`, keeping the terminator in `size`.
void append(char* out, std::size_t size, std::size_t* at, const char* text) {
  // Stops one byte short of `size` and leaves writing the terminator to the caller: with size 8,
  // `*at` ends at 7 at most. A null text adds nothing.
  for (; text != nullptr && *text != '\0' && *at + 1 < size; ++text) out[(*at)++] = *text;
}

// Ends `field` within its size and, for a name, shows controls as '?'.
void bound(char* field, std::size_t size, bool name) {
  // Terminated first, so that later reads of the field end even if it arrived full. `size` must
  // not be 0.
  field[size - 1] = '\0';
  if (!name) return;
  // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and turning
  // into '?'.
  for (std::size_t i = 0; i < size && field[i] != '\0'; ++i)
    if (static_cast<unsigned char>(field[i]) < 0x20 || field[i] == 0x7F) field[i] = '?';
}

}  // namespace

const char* failureKindName(std::int32_t kind) {
  return kind >= 0 && kind < FailureRecord::kKinds ? kKindNames[kind] : "failure";
}

// Leaves `*kind` untouched when no name matches.
bool failureKindFromName(const std::string& name, std::int32_t* kind) {
  for (std::int32_t k = 0; k < FailureRecord::kKinds; ++k) {
    if (name == kKindNames[k]) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// Loses detail: three codes fold into refused, and a kind such as a leak or a memory limit never
// comes out of a code alone.
std::int32_t failureKindOfExitCode(int code) {
  switch (code) {
    case kExitOk: return FailureRecord::kNone;
    case kExitUsage:
    case kExitBadModel:
    case kExitPlugin: return FailureRecord::kRefused;
    case kExitPluginThrew: return FailureRecord::kException;
    case kExitPluginCrashed: return FailureRecord::kCrash;
    case kExitNotCreated: return FailureRecord::kNotCreated;
    case kExitPluginEnded: return FailureRecord::kEnded;
    case kExitNoReturn: return FailureRecord::kNoReturn;
    default: return FailureRecord::kFailure;
  }
}

// Cuts a long text at a byte, which may fall inside a UTF-8 character; a null text empties the
// field.
void setField(char* field, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t at = 0;
  append(field, size, &at, text);
  field[at] = '\0';
}

void setName(char* field, std::size_t size, const char* text) {
  setField(field, size, text);
  if (size != 0) bound(field, size, true);
}

// Brings a record whose bytes cannot be relied on into range, so that it can be formatted: an exit
// code of 300 becomes kExitRuntime, a signal of 65 becomes 0. The message keeps its control
// characters.
void checkRecord(FailureRecord* r) {
  bound(r->plugin, sizeof r->plugin, true);
  bound(r->phase, sizeof r->phase, true);
  bound(r->message, sizeof r->message, false);
  if (r->kind < 0 || r->kind >= FailureRecord::kKinds) r->kind = FailureRecord::kFailure;
  if (r->call < 0 || r->call >= FailureRecord::kCalls) r->call = FailureRecord::kUnsettledCall;
  if (r->exitCode < 0 || r->exitCode > 255) r->exitCode = kExitRuntime;
  if (r->signal < 0 || r->signal > 64) r->signal = 0;
  r->afterRun = r->afterRun != 0 ? 1 : 0;
}

// Returns the length without the terminator, cutting what does not fit. Plugin relay, phase run,
// time 100 and message "crashed: abort" give "plugin relay, in run, at t=100: crashed: abort".
std::size_t formatFailureLine(const FailureRecord& r, char* out, std::size_t size) {
  if (size == 0) return 0;
  std::size_t at = 0;
  auto put = [&](const char* text) { append(out, size, &at, text); };
  switch (r.call) {
    case FailureRecord::kNoPluginCall: put("no plugin call"); break;
    case FailureRecord::kTheHost: put("the host"); break;
    case FailureRecord::kUnsettledCall: put("an unknown plugin call (its record was being rewritten)"); break;
    case FailureRecord::kPluginCall:
    case FailureRecord::kPluginUntimed: {
      put("plugin ");
      put(r.plugin[0] != '\0' ? r.plugin : "(unknown)");
      put(", in ");
      put(r.phase);
      if (r.call == FailureRecord::kPluginCall) {
        // Digits come out lowest first and are reversed below: 100 is stored as 0, 0, 1. A 64-bit
        // value has at most 20 digits, so 24 bytes suffice, and the do-while prints 0 as "0".
        char digits[24];
        std::size_t n = 0;
        std::uint64_t t = r.time;
        do {
          digits[n++] = static_cast<char>('0' + t % 10);
          t /= 10;
        } while (t != 0);
        char time[24];
        for (std::size_t i = 0; i < n; ++i) time[i] = digits[n - 1 - i];
        time[n] = '\0';
        put(", at t=");
        put(time);
      }
      break;
    }
    default: break;
  }
  if (r.afterRun != 0) put(at == 0 ? "after the run" : " (after the run)");
  // The separator is needed only when a place was written before the message.
  if (at != 0 && r.message[0] != '\0') put(": ");
  put(r.message);
  out[at] = '\0';
  return at;
}

std::string failureLine(const FailureRecord& record) {
  char line[sizeof record.message + 256];
  const std::size_t n = formatFailureLine(record, line, sizeof line);
  return std::string(line, n);
}

void sayFailureLine(const FailureRecord& record) {
  const std::string text = "vrx-runner: " + reportLine(failureLine(record)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// True means the caller need not report: the record was stored, or an earlier one holds the slot
// and this one is dropped.
bool handToSupervisor(const FailureRecord& record) {
  CallRecord* shared = publishedCalls();
  if (shared == nullptr) return false;
  int empty = CallRecord::kNoFailure;
  // On failure the exchange loads the state it found into `empty`, which the return below tests.
  if (shared->failureState.compare_exchange_strong(empty, CallRecord::kWritingFailure)) {
    std::memcpy(&shared->failure, &record, sizeof record);
    // Release order makes the copied bytes visible to a reader that acquires this state.
    shared->failureState.store(CallRecord::kFailureWritten, std::memory_order_release);
    return true;
  }
  // An earlier failure holds it (the first wins); any other state is a
  // record a wild write reached, which takes nothing more.
  return empty == CallRecord::kWritingFailure || empty == CallRecord::kFailureWritten;
}

// The supervisor is tried first; `said` is set only when that fails, so a handed-over record does
// not use up the one line.
void reportFailure(const FailureRecord& record) {
  static std::atomic<bool> said{false};
  if (handToSupervisor(record) || said.exchange(true)) return;
  sayFailureLine(record);
}

void noteRunFailure(const FailureRecord& record) {
  g_noted = record;
  g_haveNoted = true;
}

void clearRunFailure() { g_haveNoted = false; }

FailureRecord runFailure(int code, const std::string& error) {
  // The text must equal the noted record's own line; an error worded differently gets a new record
  // with only kind, code and message.
  if (g_haveNoted && g_noted.exitCode == code && failureLine(g_noted) == error) return g_noted;
  FailureRecord record;
  record.kind = failureKindOfExitCode(code);
  record.exitCode = code;
  setField(record.message, sizeof record.message, error.substr(0, utf8Cut(error, sizeof record.message - 1)).c_str());
  return record;
}

}  // namespace host
}  // namespace vrx
