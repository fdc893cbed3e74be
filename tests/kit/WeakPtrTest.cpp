#include <gtest/gtest.h>

#include "support/CoreFixture.h"
#include "vrx/utils/smartptr/WeakPtr.h"

namespace {

using vrx::RefCountedPtr;
using vrx::WeakCounter;
using vrx::WeakPtrTarget;
using vrx::test::AssertReport;

// A weak-referenceable object that records what its counter looked like when
// it was disposed of.
struct Target : WeakPtrTarget<Target> {
  Target() : WeakPtrTarget<Target>(this) {}
  virtual ~Target() = default;
  void dispose() {
    ++disposals;
    objectAtDispose = m_weakCounter.valid() ? m_weakCounter->object() : this;
    delete this;
  }
  static int disposals;
  static void* objectAtDispose;
};
int Target::disposals = 0;
void* Target::objectAtDispose = nullptr;

class WeakPtrTest : public vrx::test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    Target::disposals = 0;
    Target::objectAtDispose = this;
  }
};

TEST_F(WeakPtrTest, StrongCountLivesInBlockNotInBlockCount) {
  Target* raw = new Target;
  WeakCounter* block = raw->m_weakCounter.raw();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->m_strongCounter.value(), 0);
  EXPECT_EQ(block->m_counter.value(), 1);
  EXPECT_EQ(block->object(), raw);
  {
    RefCountedPtr<Target> a(raw);
    RefCountedPtr<Target> b(a);
    EXPECT_EQ(block->m_strongCounter.value(), 2);
    EXPECT_EQ(block->m_counter.value(), 1);
  }
  EXPECT_EQ(Target::disposals, 1);
}

TEST_F(WeakPtrTest, LastStrongDropClearsObjectBeforeDisposeRunsOnce) {
  {
    RefCountedPtr<Target> a(new Target);
    RefCountedPtr<Target> b(a);
    a.reset();
    EXPECT_EQ(Target::disposals, 0);
  }
  EXPECT_EQ(Target::disposals, 1);
  EXPECT_EQ(Target::objectAtDispose, nullptr);
}

TEST_F(WeakPtrTest, ExtraBlockHolderOutlivesTarget) {
  RefCountedPtr<WeakCounter> weak;
  const auto blocks = vrx_testing_liveBlocks();
  {
    RefCountedPtr<Target> strong(new Target);
    weak = strong->m_weakCounter;
    EXPECT_EQ(weak->m_counter.value(), 2);
  }
  EXPECT_EQ(Target::disposals, 1);
  EXPECT_EQ(weak->object(), nullptr);
  EXPECT_EQ(weak->m_counter.value(), 1);
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks + 1);  // only the block is left
  weak.reset();
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks);
}

TEST_F(WeakPtrTest, FailedBlockAllocationIsLeftToItsMakerWithoutAReport) {
  vrx_testing_failAllocation(1, false);
  Target* raw = new Target;
  EXPECT_FALSE(raw->m_weakCounter.valid());
  {
    RefCountedPtr<Target> first(raw);
    RefCountedPtr<Target> second(first);
  }
  EXPECT_EQ(Target::disposals, 0);  // holders cannot count it, so they never free it
  delete raw;
  EXPECT_TRUE(m_recorder.reports().empty());  // running out of memory is not a broken precondition
}

TEST_F(WeakPtrTest, CreateWithNullObjectIsReported) {
  RefCountedPtr<WeakCounter> block(WeakCounter::create(nullptr));
  const auto& reports = takeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (AssertReport{"object != NULL", "vrx/utils/smartptr/WeakPtr.h", 89}));
}

// Counts lock and unlock calls through a real mutex.
TEST_F(WeakPtrTest, ScopedLockUnlocksExactlyOnce) {
  vrx::osal::UserspaceMutex mutex;
  {
    vrx::ScopedLock lock(&mutex);
    EXPECT_EQ(lock.m_depth, 1u);
  }
  // If the lock were still held (or unlocked twice) this would deadlock or
  // be reported by the thread sanitizer.
  vrx::ScopedLock again(&mutex);
  EXPECT_EQ(again.m_depth, 1u);
}

}  // namespace
