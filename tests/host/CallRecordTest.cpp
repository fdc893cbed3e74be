// The call record a supervisor reads while the run's process rewrites it:
// a settled read is always one update's whole state, never a mix of two,
// and a record left in the middle of an update (its writer killed) is said
// to be so after a bounded number of tries instead of being waited on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "vrx/host/CallRecord.h"
#include "vrx/host/PluginCall.h"

namespace {

using vrx::host::CallRecord;
using vrx::host::CallSnapshot;

TEST(CallRecord, ASettledReadIsOneUpdatesWholeState) {
  auto record = std::make_unique<CallRecord>();
  std::atomic<bool> enough{false};
  // Two calls whose phase and plugin differ in length and letters, entered
  // and left as fast as the writer can, until the reader has seen enough of
  // both states (or a deadline): a torn read pairs them wrongly or shows a
  // phase cut short.
  std::thread writer([&] {
    vrx::host::publishCalls(record.get());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (unsigned i = 0; !enough && std::chrono::steady_clock::now() < end; ++i) {
      // A little time inside each call, so that a reader sees both states.
      if (i % 2 == 0) {
        vrx::host::PluginCall call("main-task task", nullptr, "libs/alpha");
        for (volatile int spin = 0; spin < 200; spin = spin + 1) {
        }
      } else {
        vrx::host::PluginCall call("run", nullptr, "b");
        for (volatile int spin = 0; spin < 200; spin = spin + 1) {
        }
      }
    }
    vrx::host::publishCalls(nullptr);
    enough = true;
  });
  int between = 0, inCall = 0;
  while (!enough) {
    CallSnapshot s;
    if (!vrx::host::readSettledCall(*record, &s)) continue;
    const std::string phase(s.phase, strnlen(s.phase, sizeof s.phase));
    const std::string named(s.named, strnlen(s.named, sizeof s.named));
    if (s.depth == 0) {
      ++between;
      EXPECT_EQ(phase + "|" + named, "|") << "no call, yet a call's fields";
    } else {
      ++inCall;
      EXPECT_EQ(s.depth, 1u);
      EXPECT_TRUE(phase + "|" + named == "main-task task|libs/alpha" || phase + "|" + named == "run|b")
          << "a torn read: " << phase << "|" << named;
    }
    if (inCall >= 200 && between >= 200) enough = true;
  }
  writer.join();
  EXPECT_GT(inCall, 0);
  EXPECT_GT(between, 0);
}

TEST(CallRecord, ARecordLeftMidUpdateIsSaidToBeSoInBoundedTime) {
  auto record = std::make_unique<CallRecord>();
  record->sequence.store(7);  // odd: its writer died in an update
  CallSnapshot s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vrx::host::readSettledCall(*record, &s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  vrx::host::FailureRecord failure;
  vrx::host::placeRecordedCall(*record, &failure);
  EXPECT_EQ(failure.call, vrx::host::FailureRecord::kUnsettledCall);
}

// Fields read from a record a wild write filled run to their own ends.
TEST(CallRecord, AScribbledRecordIsReadWithinItsFields) {
  auto record = std::make_unique<CallRecord>();
  std::memset(static_cast<void*>(record.get()), 'B', sizeof *record);
  CallSnapshot s;
  ASSERT_TRUE(vrx::host::readSettledCall(*record, &s));  // 0x4242... is an even count
  vrx::host::FailureRecord failure;
  vrx::host::placeRecordedCall(*record, s, &failure);
  EXPECT_EQ(failure.call, vrx::host::FailureRecord::kPluginCall);
  EXPECT_LT(std::strlen(failure.plugin), sizeof failure.plugin);
  EXPECT_LT(std::strlen(failure.phase), sizeof failure.phase);
  EXPECT_FALSE(vrx::host::takeChildFailure(*record, &failure)) << "a scribbled state is no failure written";
  EXPECT_LT(vrx::host::failureLine(failure).size(), 300u);
}

}  // namespace
