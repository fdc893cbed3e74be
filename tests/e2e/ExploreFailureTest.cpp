// The explorer sorts its runs' failures by the outcome record each runner
// writes, not by the words of the line: a line worded otherwise, or one
// that names another kind's words, is still classified by its record.
#include <gtest/gtest.h>

#include <string>

#include "vrx/host/ExploreFailure.h"
#include "vrx/host/ExitCodes.h"
#include "vrx/host/RunOutcome.h"

namespace {

using vrx::host::FailureRecord;
using vrx::host::RunOutcome;

// An outcome as a runner writes it and the explorer reads it back.
RunOutcome throughJson(std::int32_t kind, int exit, std::int32_t call, const char* plugin, const char* phase,
                       const char* message) {
  RunOutcome written;
  written.exitCode = exit;
  written.failed = kind != FailureRecord::kNone;
  written.failure.kind = kind;
  written.failure.exitCode = exit;
  written.failure.call = call;
  written.failure.time = 40;
  vrx::host::setName(written.failure.plugin, sizeof written.failure.plugin, plugin);
  vrx::host::setName(written.failure.phase, sizeof written.failure.phase, phase);
  vrx::host::setField(written.failure.message, sizeof written.failure.message, message);
  RunOutcome read;
  std::string why;
  EXPECT_TRUE(vrx::host::parseOutcome(vrx::host::outcomeJson(written), &read, &why)) << why;
  return read;
}

TEST(ExploreFailure, AFailureIsClassifiedByItsRecordWhateverItsLineSays) {
  const struct {
    std::int32_t kind;
    int exit;
    std::int32_t call;
    const char* message;
    const char* expectKind;
    const char* expectSignature;
  } cases[] = {
      // The words the explorer once looked for, under other kinds.
      {FailureRecord::kCrash, 6, FailureRecord::kPluginCall, "assertion failed: x at y:1", "crash",
       "crash: plugin bait, in main-task task"},
      {FailureRecord::kFailure, 4, FailureRecord::kNoCallNamed, "the trace leaks: not released, memory limit",
       "failure", "failure: the trace leaks"},
      {FailureRecord::kException, 5, FailureRecord::kPluginCall, "memory limit reached", "exception",
       "exception: plugin bait, in main-task task"},
      // Each kind with a line worded as no runner words it.
      {FailureRecord::kAssertion, 6, FailureRecord::kPluginCall, "the kit's check broke", "assertion",
       "assertion: plugin bait, in main-task task"},
      {FailureRecord::kMemoryLimit, 4, FailureRecord::kPluginCall, "too big", "memory",
       "memory: plugin bait, in main-task task"},
      {FailureRecord::kLeak, 4, FailureRecord::kNoCallNamed, "plugin bait kept 3 blocks: see above", "leak",
       "leak: plugin bait kept 3 blocks"},
      {FailureRecord::kNoReturn, 9, FailureRecord::kPluginCall, "still busy", "hang",
       "hang: plugin bait, in main-task task"},
      {FailureRecord::kEnded, 8, FailureRecord::kNoPluginCall, "gone", "exit", "exit: no plugin call"},
      {FailureRecord::kNotCreated, 7, FailureRecord::kNoCallNamed, "runnable #1 (bait): nothing", "not-created",
       "not-created: runnable #1 (bait)"},
      {FailureRecord::kRefused, 2, FailureRecord::kNoCallNamed, "scenario.cfg:2: no", "refused",
       "refused: scenario.cfg"},
      {FailureRecord::kLost, 4, FailureRecord::kNoCallNamed, "vanished", "lost", "lost: vanished"},
      {FailureRecord::kNone, 0, FailureRecord::kNoCallNamed, "", "", ""},
  };
  for (const auto& c : cases) {
    const RunOutcome outcome = throughJson(c.kind, c.exit, c.call, "bait", "main-task task", c.message);
    const vrx::runner::Failure f = vrx::runner::classifyOutcome(&outcome);
    EXPECT_EQ(f.kind, c.expectKind) << c.message;
    EXPECT_EQ(f.signature, c.expectSignature) << c.message;
  }
}

// Two runs of one failure at different times are the same failure; a run
// that left no outcome is the explorer's ("lost"), whatever its exit code.
TEST(ExploreFailure, TheSignatureLeavesOutTheTimeAndNoOutcomeIsLost) {
  RunOutcome early = throughJson(FailureRecord::kCrash, 6, FailureRecord::kPluginCall, "bait", "run", "crashed");
  RunOutcome late = early;
  late.failure.time = 9000;
  EXPECT_EQ(vrx::runner::classifyOutcome(&early).signature, vrx::runner::classifyOutcome(&late).signature);
  EXPECT_EQ(vrx::runner::classifyOutcome(nullptr).kind, "lost");
}

TEST(ExploreFailure, AnOutcomeThatIsNotOneIsRefused) {
  RunOutcome read;
  std::string why;
  for (const char* text : {"", "vrx-runner: plugin bait, in run, at t=0: crashed", "{\"exit\":6}",
                           "{\"exit\":6,\"kind\":\"wobble\"}", "[1,2]"})
    EXPECT_FALSE(vrx::host::parseOutcome(text, &read, &why)) << text;
}

}  // namespace
