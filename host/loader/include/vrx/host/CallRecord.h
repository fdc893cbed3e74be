// The plugin call running on the main task, published for a supervising
// parent process (vrx/host/Supervisor.h). The record lives in memory that
// both processes share, made before the fork; the child writes it (every
// PluginCall on its main task, the virtual time, each plugin's code range as
// it is loaded, its failure when it has one), the parent reads it while the
// child runs (the watchdog, the memory limit) and when the child ended.
//
// The call fields change with every plugin call, so they are published
// under a sequence counter: the writer makes it odd, rewrites the fields and
// makes it even again; a reader (readSettledCall) copies them and keeps the
// copy only when it saw the same even count before and after, and gives up
// after a bounded number of tries (a writer killed in the middle of an
// update leaves the count odd for good). The failure is written once
// (failureState) and never changes after.
//
// Nothing read from the record is trusted: a plugin's wild write can reach
// it. Every count is bounded by its table and every text by its field.
//
// Threads: the child's main task writes the call fields (one writer); the
// plugin ranges are written by the thread that loads plugins (the main
// task); the failure by whichever thread fails first; any other thread
// only counts its calls in otherCalls and otherCode.
#ifndef VRX_HOST_CALLRECORD_H
#define VRX_HOST_CALLRECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vrx/host/FailureRecord.h"

namespace vrx {
namespace host {

struct CallRecord {
  enum State : int { kRunning = 0, kFinished = 2 };
  std::atomic<int> state{kRunning};  // kFinished: the child's run returned finishedCode
  std::atomic<int> finishedCode{0};
  // The call fields, under `sequence` (odd while they are rewritten).
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> calls{0};  // main-task plugin calls entered, ever
  std::atomic<std::uint32_t> depth{0};  // main-task plugin calls running now
  std::atomic<std::uint64_t> time{0};   // virtual ms of the calls being made
  std::atomic<const void*> code{nullptr};  // the innermost call's code address
  static constexpr std::size_t kPhaseBytes = 48, kNamedBytes = 160;
  std::atomic<char> phase[kPhaseBytes] = {};
  std::atomic<char> named[kNamedBytes] = {};  // the plugin when named directly (while loading)

  // The child's failure, written once (vrx/host/FailureRecord.h).
  enum FailureState : int { kNoFailure = 0, kWritingFailure = 1, kFailureWritten = 2 };
  std::atomic<int> failureState{kNoFailure};
  FailureRecord failure;

  struct Plugin {
    std::uintptr_t begin, end;  // its mapped code and data
    char name[64];
    char path[256];  // its file, for naming code in it
  };
  static constexpr std::size_t kMaxPlugins = 256;
  Plugin plugins[kMaxPlugins] = {};
  std::atomic<std::uint32_t> pluginCount{0};
  // The stack of a fatal signal, written by the child's handler, innermost
  // first: where it faulted, then the frames in plugin code. A frame that
  // came again right after itself (a recursion) is kept once, with the
  // count of its repeats; plugin frames past the table are only counted.
  struct Frame {
    std::uintptr_t address;
    std::uint64_t repeats;  // times more it came right after itself
  };
  static constexpr std::size_t kMaxFrames = 32;
  Frame frames[kMaxFrames] = {};
  std::atomic<std::uint32_t> frameCount{0};
  std::atomic<std::uint64_t> framesLeftOut{0};

  // The watchdog's marks (vrx/host/Supervisor.h). A step of the run: the main
  // task enters a plugin call from the host's own code (at depth 0) or
  // returns from one, or virtual time moves on; calls made inside a call are
  // no step. The main task's waits on what lies outside the run (its trace's
  // reader, a live session's clock and pages), in ns of CLOCK_MONOTONIC, are
  // not the run's time: outsideNs holds the finished ones, outsideSince the
  // start of the one under way (0: none; outsideNs is added to before
  // outsideSince is cleared, so a reader may see a wait short, never long).
  // A wait shorter than kLongWaitNs is the run's own time (a line written
  // into a pipe that has room): a plugin that logs in a loop is not excused.
  static constexpr std::uint64_t kLongWaitNs = 10 * 1000 * 1000;
  std::atomic<std::uint64_t> steps{0};
  std::atomic<std::uint64_t> outsideNs{0};
  std::atomic<std::uint64_t> outsideSince{0};
  // The main task's outermost call (the one a step entered), for the line of
  // a call that keeps making further calls; under `sequence` with the call
  // fields.
  std::atomic<const void*> topCode{nullptr};
  std::atomic<char> topPhase[kPhaseBytes] = {};
  std::atomic<char> topNamed[kNamedBytes] = {};
  // Calls running now on threads other than the main task (a plugin's own),
  // and the code of the newest of them.
  std::atomic<std::uint32_t> otherCalls{0};
  std::atomic<const void*> otherCode{nullptr};
};

// The main task waits on something outside the run while one lives on its
// stack (a trace write into a pipe nobody reads yet, a live session's
// pacing): the supervisor's watchdog does not count that time. Nests; on
// any other thread, and in a run nobody supervises, it does nothing.
class OutsideWait {
 public:
  OutsideWait();
  ~OutsideWait();
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

 private:
  bool m_counted;
};

// In the child, on its main task: from now on this thread's plugin calls,
// the virtual time and the loaded plugins go to `record` (null: no more).
void publishCalls(CallRecord* record);
CallRecord* publishedCalls();
// PluginSet::load: the plugin `name` whose library `path` is loaded at `base`.
void notePluginLoaded(const void* base, const std::string& name, const std::string& path);
// In the child's fatal-signal handler: the stack, `pc` first (where the
// signal came), then its frames in the plugins' code ranges. As safe in a
// signal handler as a backtrace (vrx/host/StackWalk.h) once
// prepareBacktrace ran.
void recordBacktrace(const void* pc);
void prepareBacktrace();
// The call fields as one settled copy.
struct CallSnapshot {
  std::uint64_t calls = 0;
  std::uint32_t depth = 0;
  std::uint64_t time = 0;
  const void* code = nullptr;
  char phase[CallRecord::kPhaseBytes] = {};
  char named[CallRecord::kNamedBytes] = {};
  const void* topCode = nullptr;  // the main task's outermost call
  char topPhase[CallRecord::kPhaseBytes] = {};
  char topNamed[CallRecord::kNamedBytes] = {};
};
// In the parent: the call fields as they stood between two updates; false
// when no such moment came in `tries` reads (about 50 us apart after the
// first hundred), the writer being stopped or killed in the middle of one.
bool readSettledCall(const CallRecord& record, CallSnapshot* snapshot, int tries = 2000);
// In the parent: the call of `snapshot` into `failure`'s call fields, the
// plugin named as the child named it, or by the loaded plugin whose code
// holds the call's code; every text bounded.
void placeRecordedCall(const CallRecord& record, const CallSnapshot& snapshot, FailureRecord* failure);
// The same from a fresh settled read (kUnsettledCall when there is none).
void placeRecordedCall(const CallRecord& record, FailureRecord* failure);
// In the parent, after the child ended: the child's failure, checked
// (checkRecord); false when it wrote none.
bool takeChildFailure(const CallRecord& record, FailureRecord* failure);

// The name of the recorded plugin whose code holds `code` (control
// characters shown as '?'), or "" when it lies in none.
std::string recordedPluginOf(const CallRecord& record, const void* code);
// CLOCK_MONOTONIC in ns, the clock of the record's waits.
std::uint64_t monotonicNs();

}  // namespace host
}  // namespace vrx

#endif
