/*
 * Tests the typed helpers of FactoryContext, which turn a class into a lookup by its catalogName()
 * string, and addFactory, which stores that name with a function in a Catalog. RecordingContext
 * overrides the string-based methods and notes the name, the flag and its own reference count
 * during the call. The tests compare these notes with counts taken outside the call, so a leaked
 * reference or a lost argument shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/plugin/Catalog.h"
#include "vrx/plugin/FactoryContext.h"

namespace {

using vrx::FactoryContext;
using vrx::InterfaceBase;
using vrx::RefCountedPtr;

struct Service : InterfaceBase {
  static const char* catalogName() { return "test::Service"; }
  int answer = 42;
};

// Records what reaches the context's slots and answers with one service.
struct RecordingContext : FactoryContext {
  RefCountedPtr<InterfaceBase> resolveInterface(const char* name, const RefCountedPtr<FactoryContext>& context,
                                                bool required) override {
    names.push_back(name);
    // Taken while the call runs, because the holder passed as context is gone once resolve
    // returns.
    countDuringCall = m_counter.value();
    sameContext = context.raw() == this;
    lastRequired = required;
    if (std::string(name) == Service::catalogName()) return RefCountedPtr<InterfaceBase>(service);
    return RefCountedPtr<InterfaceBase>();
  }
  // Declaring this overload hides the base class's typed template of the same name, so the
  // using-declaration below brings it back into view.
  bool registerInstance(const char* name, const RefCountedPtr<InterfaceBase>& instance) override {
    names.push_back(name);
    registered = instance;
    return true;
  }
  using FactoryContext::registerInstance;

  RefCountedPtr<Service> service{new Service};
  RefCountedPtr<InterfaceBase> registered;
  std::vector<std::string> names;
  int countDuringCall = 0;
  bool sameContext = false;
  bool lastRequired = false;
};

struct Missing : InterfaceBase {
  static const char* catalogName() { return "test::Missing"; }
};

class FactoryContextTest : public vrx::test::CoreTest {};

TEST_F(FactoryContextTest, ResolveLeavesContextCountUnchangedAndConvertsResult) {
  RefCountedPtr<RecordingContext> context(new RecordingContext);
  RefCountedPtr<FactoryContext> base(context);
  // This is 2, for context and base. The override sees 3, as resolve passes the context to itself
  // in a temporary holder.
  const int before = context->m_counter.value();
  RefCountedPtr<Service> service = base->resolve<Service>(true);
  EXPECT_EQ(context->m_counter.value(), before);
  EXPECT_EQ(context->countDuringCall, before + 1);  // the self holder
  EXPECT_TRUE(context->sameContext);
  EXPECT_TRUE(context->lastRequired);
  ASSERT_TRUE(service.valid());
  EXPECT_EQ(service->answer, 42);
  EXPECT_EQ(service->m_counter.value(), 2);  // context's and ours
  // The required flag is only passed on: an unknown name still comes back as an empty holder, so
  // callers have to test valid().
  EXPECT_FALSE(base->resolve<Missing>(true).valid());
  EXPECT_EQ(context->names, (std::vector<std::string>{"test::Service", "test::Missing"}));
}

TEST_F(FactoryContextTest, RegisterInstanceUsesCatalogNameAndDropsItsCopy) {
  RefCountedPtr<RecordingContext> context(new RecordingContext);
  RefCountedPtr<Service> service(new Service);
  EXPECT_TRUE(static_cast<FactoryContext*>(context.raw())->registerInstance<Service>(service));
  EXPECT_EQ(context->names, (std::vector<std::string>{"test::Service"}));
  EXPECT_EQ(service->m_counter.value(), 2);  // ours and the context's
  context->registered.reset();
  EXPECT_EQ(service->m_counter.value(), 1);
}

// The tests use only the address of this function, as the value expected in the catalog entry.
RefCountedPtr<InterfaceBase> makeService(const RefCountedPtr<FactoryContext>&) {
  return RefCountedPtr<InterfaceBase>(new Service);
}

TEST_F(FactoryContextTest, AddFactoryAppendsNameAndFunction) {
  vrx::Catalog catalog;
  EXPECT_TRUE(vrx::addFactory<Service>(&catalog, &makeService));
  ASSERT_EQ(catalog.count, 1u);
  EXPECT_STREQ(catalog.data[0].interfaceName, "test::Service");
  EXPECT_EQ(catalog.data[0].factory, &makeService);
  // An empty catalog has no storage, so its first entry must allocate and meets the failure. The
  // false result and the count of 0 show that no half-made entry stays behind.
  vrx_testing_failAllocation(1, false);
  vrx::Catalog full;
  EXPECT_FALSE(vrx::addFactory<Service>(&full, &makeService));
  EXPECT_EQ(full.count, 0u);
}

}  // namespace
