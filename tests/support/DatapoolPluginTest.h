// Fixture for the datapool runnables' rules: the real stand-in datapool and
// dispatcher, and the runnable R built over them from a datapool text.
#ifndef VRX_TESTS_DATAPOOLPLUGINTEST_H
#define VRX_TESTS_DATAPOOLPLUGINTEST_H

#include <gtest/gtest.h>

#include <string>

#include "support/CoreFixture.h"
#include "support/FakeContext.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/VirtualDispatcher.h"

namespace vrx {
namespace test {

template <class R>
class DatapoolPluginTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    context = RefCountedPtr<FakeContext>(new FakeContext);
    datapool = RefCountedPtr<host::HostDatapool>(new host::HostDatapool);
    dispatcher = RefCountedPtr<host::VirtualDispatcher>(new host::VirtualDispatcher);
  }
  void TearDown() override {
    runnable.reset();
    context.reset();
    datapool.reset();
    dispatcher.reset();
    CoreTest::TearDown();
  }
  // Replaces the items and makes a fresh runnable over them.
  void load(const std::string& items) {
    std::string error;
    ASSERT_TRUE(datapool->loadContent("test.dp", items, &error)) << error;
    runnable = RefCountedPtr<R>(new R(RefCountedPtr<FactoryContext>(context),
                                      RefCountedPtr<osal::MainTaskDispatcher>(dispatcher),
                                      RefCountedPtr<datapool::Datapool>(datapool)));
  }
  // A runnable over a datapool that fails the test on any call.
  template <class Pool>
  RefCountedPtr<R> over(const RefCountedPtr<Pool>& pool) {
    return RefCountedPtr<R>(new R(RefCountedPtr<FactoryContext>(context),
                                  RefCountedPtr<osal::MainTaskDispatcher>(dispatcher),
                                  RefCountedPtr<datapool::Datapool>(pool)));
  }

  RefCountedPtr<FakeContext> context;
  RefCountedPtr<host::HostDatapool> datapool;
  RefCountedPtr<host::VirtualDispatcher> dispatcher;
  RefCountedPtr<R> runnable;
};

}  // namespace test
}  // namespace vrx

#endif
