/*
 * Exercises RefCountedPtr on objects that carry their own counter in InterfaceBase. A holder adds
 * one reference and gives it back when it is destroyed, reset or assigned over, and the object
 * dies with the last reference. Probe reports its destruction to an int owned by the test and
 * counts its constructions, so holder counts can be compared with the object's real lifetime.
 * Other tests cover casts, a counter in a second base, null pointers, a failed allocation and a
 * wrong downcast.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/CoreFixture.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace {

using vrx::InterfaceBase;
using vrx::RefCountedPtr;
using vrx::test::AssertReport;

struct Probe : InterfaceBase {
  explicit Probe(int* destroyed) : m_destroyed(destroyed) { ++constructed; }
  ~Probe() override { ++*m_destroyed; }
  // Points into the test's stack frame, so the int must be declared before the holders and outlive
  // them.
  int* m_destroyed;
  // Shared by all tests in the program and not reset, so a test compares it with a value taken
  // beforehand.
  static int constructed;
};
int Probe::constructed = 0;

struct Derived : Probe {
  using Probe::Probe;
  int extra = 7;
};

// A class whose counted part is not its first base: the holder must adjust.
struct Padding {
  virtual ~Padding() = default;
  long pad[3] = {1, 2, 3};
};
struct SecondBase : Padding, InterfaceBase {
  explicit SecondBase(int* destroyed) : m_destroyed(destroyed) {}
  ~SecondBase() override { ++*m_destroyed; }
  int* m_destroyed;
};

int count(const InterfaceBase* object) { return object->m_counter.value(); }

class RefCountedPtrTest : public vrx::test::CoreTest {};

TEST_F(RefCountedPtrTest, LayoutIsTablePointerThenCounter) {
  int destroyed = 0;
  RefCountedPtr<Probe> p(new Probe(&destroyed));
  const char* object = reinterpret_cast<const char*>(p.raw());
  // The static_cast applies the compiler's own base offset, so the difference of the two addresses
  // tells where the counted part begins: after one table pointer, 8 bytes on a 64-bit target.
  const char* counted = reinterpret_cast<const char*>(static_cast<vrx::RefCounted*>(p.raw()));
  EXPECT_EQ(counted - object, static_cast<long>(sizeof(void*)));
}

TEST_F(RefCountedPtrTest, LastHolderDestroysExactlyOnceAndReturnsHostMemory) {
  int destroyed = 0;
  const auto blocks = vrx_testing_liveBlocks();
  {
    RefCountedPtr<Probe> first(new Probe(&destroyed));
    // The one new block is the object; the holder takes none of its own.
    EXPECT_EQ(vrx_testing_liveBlocks(), blocks + 1);
    EXPECT_EQ(count(first.raw()), 1);
    {
      RefCountedPtr<Probe> second(first);
      EXPECT_EQ(count(first.raw()), 2);
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(count(first.raw()), 1);
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks);
}

TEST_F(RefCountedPtrTest, SelfAssignmentKeepsObjectAndCount) {
  int destroyed = 0;
  RefCountedPtr<Probe> p(new Probe(&destroyed));
  RefCountedPtr<Probe>& alias = p;
  // With a single reference, releasing the old object before adding to the new one would take the
  // count from 1 to 0 and destroy the very object being assigned. The raw pointer assignment below
  // runs the same risk.
  p = alias;
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(count(p.raw()), 1);
  p = p.raw();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(count(p.raw()), 1);
}

TEST_F(RefCountedPtrTest, AssignmentMovesReferenceFromOldToNew) {
  int destroyedA = 0, destroyedB = 0;
  RefCountedPtr<Probe> a(new Probe(&destroyedA));
  RefCountedPtr<Probe> b(new Probe(&destroyedB));
  RefCountedPtr<Probe> keepB(b);
  // A's count falls from 1 to 0 and destroys it, while B now has b, keepB and a.
  a = b;
  EXPECT_EQ(destroyedA, 1);
  EXPECT_EQ(destroyedB, 0);
  EXPECT_EQ(count(b.raw()), 3);
  a.reset();
  b.reset();
  keepB.reset();
  EXPECT_EQ(destroyedB, 1);
}

TEST_F(RefCountedPtrTest, ConversionsAddOneReferenceAndKeepIdentity) {
  int destroyed = 0;
  RefCountedPtr<Derived> derived(new Derived(&destroyed));
  RefCountedPtr<InterfaceBase> base(derived);  // upcast
  EXPECT_EQ(count(derived.raw()), 2);
  RefCountedPtr<Derived> back(base);  // unchecked downcast
  EXPECT_EQ(back.raw(), derived.raw());
  EXPECT_EQ(back->extra, 7);
  EXPECT_EQ(count(derived.raw()), 3);
  // Derived is the original holder, yet it may go first: the count falls 3, 2, 1, and only the
  // reset of back destroys the object.
  derived.reset();
  base.reset();
  EXPECT_EQ(destroyed, 0);
  back.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefCountedPtrTest, CounterReachedThroughAdjustedBase) {
  int destroyed = 0;
  {
    RefCountedPtr<SecondBase> p(new SecondBase(&destroyed));
    RefCountedPtr<InterfaceBase> base(p);
    // Both sides are cast to void* because comparing the typed pointers would convert one to the
    // other's base first and make them equal.
    EXPECT_NE(static_cast<void*>(base.raw()), static_cast<void*>(p.raw()));
    EXPECT_EQ(p->m_counter.value(), 2);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefCountedPtrTest, EmptyHoldersTouchNothingAndReportNothing) {
  RefCountedPtr<Probe> empty;
  RefCountedPtr<Probe> fromNull(static_cast<Probe*>(nullptr));
  RefCountedPtr<Probe> copy(empty);
  copy = fromNull;
  copy.reset();
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(fromNull.valid());
  EXPECT_TRUE(m_recorder.reports().empty());
}

TEST_F(RefCountedPtrTest, KitChecksReportExactTextPathAndLine) {
  RefCountedPtr<Probe> empty;
  // After its report get() still returns null, and addRef and release leave the null alone, so the
  // test can go on and read three reports in call order.
  EXPECT_EQ(empty.get(), nullptr);
  vrx::addRef(nullptr);
  vrx::release(nullptr);
  const auto& reports = takeReports();
  const std::string path = "vrx/utils/smartptr/RefCountedPtr.h";
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (AssertReport{"valid()", path, 186}));
  EXPECT_EQ(reports[1], (AssertReport{"c != NULL", path, 51}));
  EXPECT_EQ(reports[2], (AssertReport{"c != NULL", path, 57}));
}

TEST_F(RefCountedPtrTest, FailedHostAllocationYieldsNullWithoutConstructor) {
  int destroyed = 0;
  const int constructedBefore = Probe::constructed;
  vrx_testing_failAllocation(1, false);
  // A new expression skips the constructor on a null result only if the class's operator new is
  // declared non-throwing, and the unchanged construction counter proves that it was skipped.
  Probe* object = new Probe(&destroyed);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(Probe::constructed, constructedBefore);
  EXPECT_EQ(vrx_testing_injectedFailures(), 1u);
  RefCountedPtr<Probe> holder(object);
  EXPECT_FALSE(holder.valid());
}

TEST_F(RefCountedPtrTest, CountingAllocatesNothing) {
  int destroyed = 0;
  RefCountedPtr<Probe> p(new Probe(&destroyed));
  const auto calls = vrx_testing_allocationCalls();
  {
    std::vector<RefCountedPtr<InterfaceBase>> copies;
    // Reserving up front keeps the vector from moving its elements in the loop. Its own storage
    // does not pass through the counted allocator, as the last comparison with calls requires. The
    // 1001 references are p and 1000 copies.
    copies.reserve(1000);
    const auto afterReserve = vrx_testing_allocationCalls();
    for (int i = 0; i < 1000; ++i) copies.emplace_back(p);
    EXPECT_EQ(vrx_testing_allocationCalls(), afterReserve);
    EXPECT_EQ(p->m_counter.value(), 1001);
  }
  EXPECT_EQ(vrx_testing_allocationCalls(), calls);
  EXPECT_EQ(p->m_counter.value(), 1);
}

TEST_F(RefCountedPtrTest, HolderIsOnePointerWide) {
  static_assert(sizeof(RefCountedPtr<Probe>) == sizeof(Probe*), "one pointer");
  SUCCEED();
}

#ifdef VRX_CHECKS_DOWNCASTS
struct Base : vrx::InterfaceBase {};
struct Left : Base {
  int value = 1;
};
struct Right : Base {};

// Left and Right are siblings, so the object has no Left part and the read is undefined behaviour.
// Call this only inside a death test, which runs it in a child process.
int readThroughWrongDowncast() {
  RefCountedPtr<Base> object(new Right);
  RefCountedPtr<Left> wrong(object);  // the explicit, unchecked downcast
  return wrong->value;
}
#endif

// The sanitizer build checks downcasts (UBSan's vptr check): a wrong one
// stops the test program with a report.
TEST(RefCountedPtrDeathTest, AWrongDowncastIsCaughtInTheSanitizerBuild) {
#ifndef VRX_CHECKS_DOWNCASTS
  GTEST_SKIP() << "only the address+undefined build checks downcasts";
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child must also end with a failure, not just print the message, so the sanitizer has to be
  // set to stop at the error.
  EXPECT_DEATH(readThroughWrongDowncast(), "which does not point to an object of type");
#endif
}

}  // namespace
