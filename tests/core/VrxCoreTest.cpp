#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/core/Testing.h"
#include "vrx/core/VrxCore.h"

namespace {

class VrxCoreTest : public vrx::test::CoreTest {};

TEST_F(VrxCoreTest, AccountsLiveBlocksAndBytes) {
  const auto blocks = vrx_testing_liveBlocks();
  const auto bytes = vrx_testing_liveBytes();
  void* a = vrx_mem_malloc(10);
  void* b = vrx_mem_malloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks + 2);
  EXPECT_EQ(vrx_testing_liveBytes(), bytes + 10);
  vrx_mem_free(a);
  vrx_mem_free(b);
  vrx_mem_free(nullptr);
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks);
  EXPECT_EQ(vrx_testing_liveBytes(), bytes);
}

// A block freed twice, however long ago, and a block that never came from
// the core are reported once each; the accounting is untouched, and the
// memory of neither is read (the address sanitizer build checks that).
TEST_F(VrxCoreTest, FreeingTwiceOrAForeignBlockIsReportedWithoutReadingIt) {
  void* early = vrx_mem_malloc(24);
  ASSERT_NE(early, nullptr);
  vrx_mem_free(early);
  for (int i = 0; i < 5000; ++i) vrx_mem_free(vrx_mem_malloc(24));  // long gone back to malloc
  const auto blocks = vrx_testing_liveBlocks();
  const auto bytes = vrx_testing_liveBytes();
  vrx_mem_free(early);
  alignas(16) unsigned char foreign[64] = {};
  vrx_mem_free(foreign + 32);
  const auto& reports = takeReports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.expression, "block from vrx_mem_malloc");
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks);
  EXPECT_EQ(vrx_testing_liveBytes(), bytes);
}

// Many blocks live at once, freed in another order than taken: each is
// known while live (the tables grow and shed their freed slots), and none
// is known after.
TEST_F(VrxCoreTest, ManyLiveBlocksAreEachKnownUntilFreed) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100000; ++i) blocks.push_back(vrx_mem_malloc(8));
  for (std::size_t i = 0; i < blocks.size(); i += 2) vrx_mem_free(blocks[i]);
  for (std::size_t i = 1; i < blocks.size(); i += 2) vrx_mem_free(blocks[i]);
  EXPECT_TRUE(takeReports().empty());
  vrx_mem_free(blocks[77777]);
  vrx_mem_free(blocks[0]);
  EXPECT_EQ(takeReports().size(), 2u);
}

TEST_F(VrxCoreTest, FailsTheNthAllocationOnlyOrEveryOneFromIt) {
  struct Case {
    bool andAfter;
    std::vector<bool> succeeded;
  };
  const Case cases[] = {{false, {true, true, false, true, true}}, {true, {true, true, false, false, false}}};
  for (const Case& c : cases) {
    vrx_testing_failAllocation(3, c.andAfter);
    std::vector<bool> got;
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) {
      void* p = vrx_mem_malloc(4);
      got.push_back(p != nullptr);
      blocks.push_back(p);
    }
    vrx_testing_failAllocation(0, false);
    for (void* p : blocks) vrx_mem_free(p);
    EXPECT_EQ(got, c.succeeded) << "andAfter " << c.andAfter;
  }
}

TEST_F(VrxCoreTest, DecrementReportsZeroExactlyOnceAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  for (int round = 0; round < 5; ++round) {
    vrx::osal::AtomicCounter counter;
    for (int i = 0; i < kThreads * kPerThread; ++i) counter.increment();
    std::atomic<int> zeros{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          counter.increment();
          if (!counter.decrement()) zeros.fetch_add(1);
          if (!counter.decrement()) zeros.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(zeros.load(), 1) << "round " << round;
    EXPECT_EQ(counter.value(), 0);
  }
}

TEST_F(VrxCoreTest, MutexExcludesConcurrentWriters) {
  vrx::osal::UserspaceMutex mutex;
  long shared = 0;  // deliberately not atomic: the mutex must protect it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        mutex.lock();
        ++shared;
        mutex.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 40000);
}

TEST(VrxCoreDeathTest, DefaultAssertHandlerPrintsAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(vrx_osal_assert("x != 0", "vrx/some/Header.h", 42),
               "vrx assertion failed: x != 0 at vrx/some/Header.h:42");
}

}  // namespace
