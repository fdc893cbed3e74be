// How a run ended, as a typed record rather than a line of prose: what kind
// of failure, the plugin call it happened in (plugin, phase, virtual time),
// the exit code and the message. It is written once, by whoever can say it
// first, and everything else is made from it:
//   - the run's own process writes it when it fails (reportFailure); under
//     a supervisor into the memory both processes share (CallRecord.h),
//     which is why every field has a fixed size and the fatal-signal handler
//     can fill it without allocating;
//   - the supervisor writes it for what the child could not say (it ended
//     the process, it crashed without a word, the watchdog, the memory
//     limit), and hands it to whoever started the runner (--outcome-fd,
//     vrx/host/RunOutcome.h);
//   - the one stderr line "vrx-runner: ..." is formatFailureLine's, by the
//     supervisor when there is one (so a child that lost its stderr still
//     gets its line), else by the process itself (--in-process, the test
//     fixture).
// The explorer and the viewer's trial sort failures by the record's kind,
// never by the words of the line.
//
// Threads: a record is a plain value; reportFailure is async-signal-safe
// and may be called from any thread (the first failure wins).
#ifndef VRX_HOST_FAILURERECORD_H
#define VRX_HOST_FAILURERECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrx {
namespace host {

struct FailureRecord {
  enum Kind : std::int32_t {
    kNone = 0,      // the run went well
    kException,     // a C++ exception escaped a plugin call (or terminate)
    kCrash,         // a fatal signal
    kAssertion,     // a kit assertion, or the core's check of a block
    kNotCreated,    // a component was not created
    kEnded,         // a plugin ended the process itself
    kNoReturn,      // a plugin call did not return, or virtual time stood still
    kMemoryLimit,   // the run's process passed --memory-limit
    kLeak,          // something a plugin made was not released
    kFailure,       // any other failure while running (the trace, a file, misuse)
    kRefused,       // the command line, the model or a plugin was refused
    kStopped,       // stopped by a stop signal, as asked
    kLost,          // the run's process was lost
  };
  static constexpr std::int32_t kKinds = kLost + 1;
  // What the line names before the message.
  enum Call : std::int32_t {
    kNoCallNamed = 0,  // nothing: the message says it all ("the trace could not be written: ...")
    kNoPluginCall,     // "no plugin call"
    kPluginCall,       // "plugin P, in PHASE, at t=N"
    kPluginUntimed,    // "plugin P, in PHASE" (a thread of the plugin's own)
    kTheHost,          // "the host"
    kUnsettledCall,    // the call record never held still long enough to be read
  };
  static constexpr std::int32_t kCalls = kUnsettledCall + 1;

  std::int32_t kind = kNone;
  std::int32_t exitCode = 0;
  std::int32_t signal = 0;  // the signal of a crash or a stop, else 0
  std::int32_t call = kNoCallNamed;
  std::int32_t afterRun = 0;  // 1: after the run had ended (an exit-time destructor)
  std::uint64_t time = 0;     // virtual ms, with kPluginCall
  char plugin[64] = {};
  char phase[48] = {};
  char message[4096] = {};  // "crashed: segmentation fault", "exception: ..."
};

// "exception", "crash", "assertion", "not-created", "ended", "no-return",
// "memory-limit", "leak", "failure", "refused", "stopped", "lost", "none":
// the record's kind as the outcome's JSON names it.
const char* failureKindName(std::int32_t kind);
bool failureKindFromName(const std::string& name, std::int32_t* kind);

// The kind a failure with no more said than its exit code is.
std::int32_t failureKindOfExitCode(int code);

// Bounded copies into a record's fields (always terminated). setName shows
// control characters as '?', as every plugin and phase name is shown.
void setField(char* field, std::size_t size, const char* text);
void setName(char* field, std::size_t size, const char* text);
template <std::size_t N>
void setField(char (&field)[N], const std::string& text) {
  setField(field, N, text.c_str());
}

// A record read from memory a plugin could have written into: every text
// field ends within its size, names have no control characters, the kind,
// the call and the exit code are in range (an unknown kind is kFailure).
void checkRecord(FailureRecord* record);

// The line, without "vrx-runner: ", into `out` (always terminated; its
// length returned): "<call>[ (after the run)]: <message>". Async-signal-
// safe. Every failure line of the runner is made here.
std::size_t formatFailureLine(const FailureRecord& record, char* out, std::size_t size);
std::string failureLine(const FailureRecord& record);

// The line on stderr, "vrx-runner: " and the line escaped as every line
// of the runner is (not for a signal handler).
void sayFailureLine(const FailureRecord& record);

// The run's process says how it failed. Under a supervisor the record goes
// into the shared record (the first failure only: a later one is dropped)
// and the supervisor writes the line; handToSupervisor does that alone and
// is async-signal-safe (false when there is no supervisor, or when the
// shared record was written over and takes no failure). reportFailure
// writes the line itself when the record could not be handed over.
bool handToSupervisor(const FailureRecord& record);
void reportFailure(const FailureRecord& record);

// A failure the run's code noted with its call and kind, for the runner to
// report with the code it returns (the main task's; cleared by a new run).
void noteRunFailure(const FailureRecord& record);
void clearRunFailure();
// The failure for `code` and its one-line `error`: the noted one when it is
// that failure (its code, and its line is `error`), else one of the code's
// kind whose message is `error`.
FailureRecord runFailure(int code, const std::string& error);

}  // namespace host
}  // namespace vrx

#endif
