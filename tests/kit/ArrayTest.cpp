/*
 * Pins how the kit's Array grows, reserves, survives a failed allocation and checks its iterators.
 * The tests read the public fields data, count and capacity, and compare the allocation call
 * counter before and after an operation, so that a growth shows as a real allocation and not only
 * as a new capacity. One chosen allocation can be made to fail, and iterator checks come back as
 * recorded reports of condition text, path and line.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/container/Array.h"

namespace {

using vrx::Array;
using vrx::test::AssertReport;

class ArrayTest : public vrx::test::CoreTest {};

// Goes through the array's own begin and end, so each comparison that uses it also exercises the
// iterator.
std::vector<std::uint32_t> contents(const Array<std::uint32_t>& a) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t v : a) out.push_back(v);
  return out;
}

TEST_F(ArrayTest, GrowthRunsEightSixteenThirtyTwoAndAllocatesOnlyOnGrowth) {
  Array<std::uint32_t> a;
  EXPECT_EQ(a.growthPolicy.minimum, 8u);
  std::vector<std::uint32_t> capacities;
  std::vector<std::uint32_t> expected;
  // 33 appends are the fewest that show four growths: the first starts from no storage, and the
  // 9th, 17th and 33rd find 8, 16 and 32 slots full.
  for (std::uint32_t i = 0; i < 33; ++i) {
    const auto calls = vrx_testing_allocationCalls();
    ASSERT_TRUE(a.append(i * 3));
    const bool grew = vrx_testing_allocationCalls() != calls;
    EXPECT_EQ(grew, i == 0 || i == 8 || i == 16 || i == 32) << "append #" << i + 1;
    if (grew) capacities.push_back(a.capacity);
    expected.push_back(i * 3);
  }
  EXPECT_EQ(capacities, (std::vector<std::uint32_t>{8, 16, 32, 64}));
  EXPECT_EQ(contents(a), expected);
}

// The policy works on bare numbers here, with no array behind it, so capacities near 2^32 can be
// tried without the memory. Where doubling 0x80000000 would overflow 32 bits, the expected answer
// is the request itself.
TEST_F(ArrayTest, NextCapacityCases) {
  struct Case {
    std::uint32_t minimum, requested, current, expected;
  };
  // With a current capacity the doubling starts there: 17 requested over 16 gives 32. With none it
  // starts at the minimum: {3, 7, 0, 12} goes 3, 6, 12. A minimum of 0 behaves as 1, so a request
  // for 5 goes 1, 2, 4, 8.
  const Case cases[] = {
      {8, 0, 16, 0},  {8, 1, 0, 8},    {8, 9, 8, 16},  {8, 17, 16, 32},
      {8, 5, 16, 16},  // large enough: current itself
      {1, 3, 0, 4},   {3, 7, 0, 12},   {8, 9, 12, 12}, {8, 13, 12, 24},
      // Outside the policy's invariants the answer still covers the request.
      {0, 5, 0, 8},   {0, 1, 0, 1},    {0, 5, 3, 6},
      {8, 0x80000001u, 0x80000000u, 0x80000001u},  // doubling would pass 2^32
      {8, 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
      {0x80000001u, 0x80000002u, 0, 0x80000002u},
      {8, 0x80000000u, 0, 0x80000000u},           // the last doubling that fits
  };
  for (const Case& c : cases) {
    vrx::GrowthPolicy policy;
    policy.minimum = c.minimum;
    EXPECT_EQ(policy.nextCapacity(c.requested, c.current), c.expected)
        << "minimum " << c.minimum << " requested " << c.requested << " current " << c.current;
  }
}

TEST_F(ArrayTest, LargerCapacityIsKeptOnAppend) {
  Array<std::uint32_t> a;
  // 20 lies off the 8, 16, 32 sequence, so an append that worked the capacity out afresh would
  // show as 32 or as another allocation.
  ASSERT_TRUE(a.reserve(20));
  const auto calls = vrx_testing_allocationCalls();
  for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(a.append(i));
  EXPECT_EQ(vrx_testing_allocationCalls(), calls);
  EXPECT_EQ(a.capacity, 20u);
}

TEST_F(ArrayTest, FailedGrowthLeavesArrayUntouched) {
  Array<std::uint32_t> a;
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(a.append(100 + i));
  std::uint32_t* storage = a.data;
  // The array is full at 8, so the next append has to allocate. The failure hits that one call,
  // and the second append of 999 goes through.
  vrx_testing_failAllocation(1, false);
  EXPECT_FALSE(a.append(999));
  // The same pointer shows that growth must obtain the new block before it gives up the old one.
  EXPECT_EQ(a.data, storage);
  EXPECT_EQ(a.count, 8u);
  EXPECT_EQ(a.capacity, 8u);
  EXPECT_EQ(contents(a), (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_TRUE(a.append(999));  // the next attempt succeeds
  EXPECT_EQ(a.count, 9u);
}

// The element passed may be one of the array's own: growth frees the storage
// it lives in (AddressSanitizer saw the read after free).
TEST_F(ArrayTest, AppendingAnElementOfTheSameArrayAtCapacityCopiesItFirst) {
  Array<std::uint64_t> a;
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(a.append(0x1111111111111111ull * (i + 1)));
  ASSERT_EQ(a.count, a.capacity);
  // Only the first pass finds the array full, at 8 of 8, so only there does the argument live in
  // storage about to be replaced. The other seven fill the 16 slots and set up the second growth
  // below.
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(a.append(a.data[i])) << "element " << i;
  ASSERT_EQ(a.count, 16u);
  ASSERT_TRUE(a.append(a.data[15]));  // at capacity 16 again
  for (std::uint32_t i = 0; i < 16; ++i)
    EXPECT_EQ(a.data[i], 0x1111111111111111ull * ((i % 8) + 1)) << "index " << i;
  EXPECT_EQ(a.data[16], 0x8888888888888888ull);
}

TEST_F(ArrayTest, ReserveBelowTheCountIsRefusedAndChangesNothing) {
  Array<std::uint32_t> a;
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(a.append(i));
  std::uint32_t* storage = a.data;
  const auto calls = vrx_testing_allocationCalls();
  // All three are below the count of 10, and reserve sets the capacity exactly, so accepting one
  // would cut off live elements. Zero is refused too, although it frees the storage of an array
  // without elements.
  for (std::uint32_t n : {0u, 1u, 9u}) {
    EXPECT_FALSE(a.reserve(n)) << "reserve(" << n << ")";
    EXPECT_EQ(a.data, storage);
    EXPECT_EQ(a.count, 10u);
    EXPECT_EQ(a.capacity, 16u);
  }
  EXPECT_EQ(vrx_testing_allocationCalls(), calls);
  EXPECT_TRUE(a.reserve(10));  // exactly the count is fine
  EXPECT_EQ(a.capacity, 10u);
  EXPECT_EQ(contents(a), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ArrayTest, ReserveToZeroFreesAndEmptyArrayDestroysCleanly) {
  { Array<std::uint32_t> never; }  // frees a null storage pointer
  Array<std::uint32_t> a;
  ASSERT_TRUE(a.reserve(4));
  // Allowed because the count is still 0: reserve(4) gave slots but no elements.
  EXPECT_TRUE(a.reserve(0));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.capacity, 0u);
}

TEST_F(ArrayTest, EmptyIterationReportsNothing) {
  Array<std::uint32_t> a;
  EXPECT_FALSE(a.begin() != a.end());
  EXPECT_TRUE(contents(a).empty());
}

TEST_F(ArrayTest, IteratorMisuseReportsExactTextPathAndLine) {
  Array<std::uint32_t> a;
  ASSERT_TRUE(a.append(1));
  auto end = a.end();
  (void)*end;  // within the allocated slots, so only the report matters
  // Moves from data + 1 to data + 2. Standing on the end is legal, so this check uses <= where the
  // dereference uses <, and it looks at the position after the step.
  ++end;
  const auto& reports = takeReports();
  ASSERT_EQ(reports.size(), 2u);
  // 410 and 371 are the lines of the two checks in Array.h, so an edit that shifts them there has
  // to be followed here.
  EXPECT_EQ(reports[0], (AssertReport{"this->data < this->arrayClass->data + this->arrayClass->count",
                                      "vrx/container/Array.h", 410}));
  EXPECT_EQ(reports[1], (AssertReport{"this->data <= this->arrayClass->data + this->arrayClass->count",
                                      "vrx/container/Array.h", 371}));
}

}  // namespace
