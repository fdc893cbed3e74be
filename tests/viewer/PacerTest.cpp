#include <gtest/gtest.h>

#include <cmath>

#include "vrx/host/Pacer.h"

namespace {

using vrx::host::Pacer;

class PacerTest : public ::testing::Test {
 protected:
  double wall = 1000.0;  // ms, any origin
  Pacer pacer{[this] { return wall; }};
};

TEST_F(PacerTest, VirtualTimeFollowsTheWallClockAtTheSpeed) {
  EXPECT_EQ(pacer.allowed(), 0u);
  wall += 250.4;
  EXPECT_EQ(pacer.allowed(), 250u);  // whole milliseconds, never ahead
  pacer.setSpeed(2.5);               // keeps what was allowed
  EXPECT_EQ(pacer.allowed(), 250u);
  wall += 100;
  EXPECT_EQ(pacer.allowed(), 500u);
  pacer.setSpeed(0.1);
  wall += 100;
  EXPECT_EQ(pacer.allowed(), 510u);
  EXPECT_DOUBLE_EQ(pacer.wallAt(520), wall + 100);  // 10 virtual ms at 0.1x
  EXPECT_LE(pacer.wallAt(400), wall);                // already allowed
}

TEST_F(PacerTest, PauseHoldsStepsMoveAndResumeGoesOnFromThere) {
  wall += 300;
  pacer.pause();
  EXPECT_TRUE(pacer.paused());
  wall += 5000;
  EXPECT_EQ(pacer.allowed(), 300u);
  EXPECT_TRUE(std::isinf(pacer.wallAt(301)));  // never, while paused
  pacer.step(25);
  EXPECT_EQ(pacer.allowed(), 325u);
  pacer.stepTo(1000);
  EXPECT_EQ(pacer.allowed(), 1000u);
  pacer.stepTo(10);  // never back
  EXPECT_EQ(pacer.allowed(), 1000u);
  pacer.resume();
  wall += 40;
  EXPECT_EQ(pacer.allowed(), 1040u);  // the paused wall time does not count
  pacer.step(5);                      // a step pauses
  EXPECT_TRUE(pacer.paused());
  wall += 1000;
  EXPECT_EQ(pacer.allowed(), 1045u);
}

// A rewound session's clock starts again at the time rewound to, however
// far the old one had gone, at the speed it had.
TEST_F(PacerTest, ARestartPutsTheClockBackAndKeepsTheSpeed) {
  pacer.setSpeed(4);
  wall += 1000;
  ASSERT_EQ(pacer.allowed(), 4000u);
  pacer.restartAt(1500, true);
  EXPECT_TRUE(pacer.paused());
  wall += 100;
  EXPECT_EQ(pacer.allowed(), 1500u);
  pacer.resume();
  wall += 10;
  EXPECT_EQ(pacer.allowed(), 1540u);
  pacer.restartAt(20, false);
  EXPECT_FALSE(pacer.paused());
  EXPECT_EQ(pacer.allowed(), 20u);
  wall += 1;
  EXPECT_EQ(pacer.allowed(), 24u);
}

TEST_F(PacerTest, AWallClockThatStandsStillOrRepeatsNeverMovesTimeBack) {
  wall += 100;
  const std::uint64_t before = pacer.allowed();
  pacer.setSpeed(100);
  pacer.setSpeed(100);
  pacer.pause();
  pacer.resume();
  EXPECT_EQ(pacer.allowed(), before);
  wall += 0.004;  // 0.4 virtual ms at 100x
  EXPECT_EQ(pacer.allowed(), before);
  wall += 0.01;
  EXPECT_EQ(pacer.allowed(), before + 1);
}

}  // namespace
