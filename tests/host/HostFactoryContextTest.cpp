// The host's factory context on its own: where an answer comes from, the
// cycle guard, and instances replaced or dropped while their destructors
// resolve again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/host/HostFactoryContext.h"

namespace {

using vrx::Catalog;
using vrx::FactoryContext;
using vrx::InterfaceBase;
using vrx::RefCountedPtr;
using vrx::host::HostFactoryContext;

struct Tagged : InterfaceBase {
  explicit Tagged(int t) : tag(t) {}
  int tag;
};

int tagOf(const RefCountedPtr<InterfaceBase>& object) {
  return object.valid() ? static_cast<Tagged*>(object.raw())->tag : 0;
}

RefCountedPtr<InterfaceBase> makeOne(const RefCountedPtr<FactoryContext>&) {
  return RefCountedPtr<InterfaceBase>(new Tagged(1));
}
RefCountedPtr<InterfaceBase> makeTwo(const RefCountedPtr<FactoryContext>&) {
  return RefCountedPtr<InterfaceBase>(new Tagged(2));
}
// Resolves its own name: the guard must end the chain with an empty answer.
RefCountedPtr<InterfaceBase> makeSelfDependent(const RefCountedPtr<FactoryContext>& context) {
  RefCountedPtr<InterfaceBase> inner = context->resolveInterface("test::Self", context, true);
  return RefCountedPtr<InterfaceBase>(new Tagged(inner.valid() ? 99 : 3));
}
// test::A needs test::B, which needs test::A again.
RefCountedPtr<InterfaceBase> makeA(const RefCountedPtr<FactoryContext>& context) {
  RefCountedPtr<InterfaceBase> b = context->resolveInterface("test::B", context, true);
  return RefCountedPtr<InterfaceBase>(new Tagged(10 + tagOf(b)));
}
RefCountedPtr<InterfaceBase> makeB(const RefCountedPtr<FactoryContext>& context) {
  RefCountedPtr<InterfaceBase> a = context->resolveInterface("test::A", context, true);
  return RefCountedPtr<InterfaceBase>(new Tagged(a.valid() ? 99 : 4));
}

class HostFactoryContextTest : public vrx::test::CoreTest {
 protected:
  void add(const char* name, vrx::FactoryFunction factory) {
    ASSERT_TRUE(catalog->append(vrx::CatalogEntry{name, factory}));
  }
  RefCountedPtr<InterfaceBase> resolve(const char* name) {
    return context->resolveInterface(name, RefCountedPtr<FactoryContext>(context), true);
  }
  void SetUp() override {
    CoreTest::SetUp();
    catalog.reset(new Catalog);
    context = RefCountedPtr<HostFactoryContext>(new HostFactoryContext(catalog.get()));
  }
  void TearDown() override {
    context->clearInstances();
    context.reset();
    catalog.reset();
    CoreTest::TearDown();
  }

  std::unique_ptr<Catalog> catalog;
  RefCountedPtr<HostFactoryContext> context;
  std::vector<std::string> sources;
};

TEST_F(HostFactoryContextTest, AnswersComeFromTheInstanceElseTheFirstFactoryElseNothing) {
  add("test::Two", &makeOne);
  add("test::Two", &makeTwo);
  add("test::Instance", &makeOne);
  context->setObserver([this](const char* name, const char* source, InterfaceBase*, vrx::FactoryFunction) {
    sources.push_back(std::string(name) + ":" + source);
  });
  ASSERT_TRUE(context->registerInstance("test::Instance", RefCountedPtr<InterfaceBase>(new Tagged(7))));
  struct Case {
    const char* name;
    int tag;
  } cases[] = {{"test::Two", 1}, {"test::Instance", 7}, {"test::Nothing", 0}};
  for (const Case& c : cases) EXPECT_EQ(tagOf(resolve(c.name)), c.tag) << c.name;
  EXPECT_EQ(sources, (std::vector<std::string>{"test::Two:factory", "test::Instance:instance", "test::Nothing:none"}));
  // A factory's result is not kept: each resolve makes a new object.
  RefCountedPtr<InterfaceBase> first = resolve("test::Two");
  EXPECT_NE(first.raw(), resolve("test::Two").raw());
  EXPECT_EQ(context->factoriesFor("test::Two"), (std::vector<vrx::FactoryFunction>{&makeOne, &makeTwo}));
  EXPECT_FALSE(context->hasFactory("test::Nothing"));
}

TEST_F(HostFactoryContextTest, ANameAlreadyOnTheResolutionChainResolvesEmpty) {
  add("test::Self", &makeSelfDependent);
  add("test::A", &makeA);
  add("test::B", &makeB);
  context->setObserver([this](const char* name, const char* source, InterfaceBase*, vrx::FactoryFunction) {
    sources.push_back(std::string(name) + ":" + source);
  });
  EXPECT_EQ(tagOf(resolve("test::Self")), 3);
  EXPECT_EQ(tagOf(resolve("test::A")), 14);  // B saw A empty
  EXPECT_EQ(sources, (std::vector<std::string>{"test::Self:cycle", "test::Self:factory", "test::A:cycle",
                                               "test::B:factory", "test::A:factory"}));
  // The chain is per call: the same names resolve again afterwards.
  // From B's side: A resolves B, which is on the chain, so A is 10 and B sees it.
  EXPECT_EQ(tagOf(resolve("test::B")), 99);
}

TEST_F(HostFactoryContextTest, EmptyInstancesAreRefusedAndARegisteredOneReplacesTheEarlier) {
  EXPECT_FALSE(context->registerInstance("test::X", RefCountedPtr<InterfaceBase>()));
  EXPECT_FALSE(context->registerInstance(nullptr, RefCountedPtr<InterfaceBase>(new Tagged(1))));
  EXPECT_FALSE(resolve("test::X").valid());
  RefCountedPtr<InterfaceBase> old(new Tagged(1));
  ASSERT_TRUE(context->registerInstance("test::X", old));
  ASSERT_TRUE(context->registerInstance("test::X", RefCountedPtr<InterfaceBase>(new Tagged(2))));
  EXPECT_EQ(tagOf(resolve("test::X")), 2);
  EXPECT_EQ(old->m_counter.value(), 1);  // the context let go of it
  EXPECT_EQ(context->clearInstances(), 1u);
  EXPECT_FALSE(resolve("test::X").valid());
}

// An instance whose destructor resolves through the context that drops it.
struct ResolvingOnDestruction : Tagged {
  explicit ResolvingOnDestruction(HostFactoryContext* c) : Tagged(5), context(c) {}
  ~ResolvingOnDestruction() override {
    RefCountedPtr<InterfaceBase> again = context->resolveInterface("test::X", RefCountedPtr<FactoryContext>(), true);
    *seen = tagOf(again);
  }
  HostFactoryContext* context;
  int* seen = nullptr;
};

TEST_F(HostFactoryContextTest, ReplacedAndClearedInstancesAreReleasedOutsideTheLock) {
  int seenOnReplace = -1;
  int seenOnClear = -1;
  {
    RefCountedPtr<ResolvingOnDestruction> first(new ResolvingOnDestruction(context.raw()));
    first->seen = &seenOnReplace;
    ASSERT_TRUE(context->registerInstance("test::X", RefCountedPtr<InterfaceBase>(first)));
  }
  // Run on another thread so that a deadlock fails the test instead of hanging it.
  auto replaced = std::async(std::launch::async, [this, &seenOnClear] {
    RefCountedPtr<ResolvingOnDestruction> second(new ResolvingOnDestruction(context.raw()));
    second->seen = &seenOnClear;
    context->registerInstance("test::X", RefCountedPtr<InterfaceBase>(second));
  });
  if (replaced.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "registerInstance deadlocked: the replaced instance was released under the lock";
    std::_Exit(1);
  }
  EXPECT_EQ(seenOnReplace, 5);  // released after the swap: it saw its successor
  auto cleared = std::async(std::launch::async, [this] { return context->clearInstances(); });
  if (cleared.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "clearInstances deadlocked";
    std::_Exit(1);
  }
  EXPECT_EQ(cleared.get(), 1u);
  EXPECT_EQ(seenOnClear, 0);  // nothing registered any more while it went
}

}  // namespace
