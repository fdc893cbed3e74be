// The plugin author's fixture outlived by a host thread: after TearDown the
// services a thread still holds go on working and never call back into the
// destroyed fixture.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "vrx/testing/PluginTest.h"

namespace {

using vrx::RefCountedPtr;

// A fixture driven by hand, so that the test can outlive it.
class HandDriven : public vrx::testing::PluginTest {
 public:
  void TestBody() override {}
  void up() { SetUp(); }
  void down() { TearDown(); }
  using PluginTest::addFactory;
  using PluginTest::addPlugin;
  using PluginTest::createInterface;
  using PluginTest::services;
};

RefCountedPtr<vrx::InterfaceBase> makeNothing(const RefCountedPtr<vrx::FactoryContext>&) {
  return RefCountedPtr<vrx::InterfaceBase>();
}
void catalogWithoutAFactory(vrx::Catalog* catalog) {
  catalog->append(vrx::CatalogEntry{"demo::Fine", &makeNothing});
  catalog->append(vrx::CatalogEntry{"demo::Service", nullptr});
}

TEST(PluginTestFixtureTest, AServiceHeldPastTearDownNeverReachesTheFixture) {
  std::unique_ptr<HandDriven> fixture(new HandDriven);
  fixture->up();
  RefCountedPtr<vrx::host::HostEventQueue> queue = fixture->services().eventQueue;
  RefCountedPtr<vrx::host::HostLog> log = fixture->services().log;
  ASSERT_TRUE(queue.valid() && log.valid());
  queue->signal();
  // The services the thread holds are still alive, and the fixture says so.
  EXPECT_NONFATAL_FAILURE(fixture->down(), "still alive after every component was released");
  fixture.reset();  // the fixture's memory is gone: a call into it is a use after free

  const std::string group = "d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719";
  bool sent = false;
  std::thread host([&] {
    RefCountedPtr<vrx::eventsystem::global::Event> event = queue->makeEvent(group, group, {1, 2});
    sent = event.valid() && queue->sendEvent(event, 0);
    queue->signal();
    log->log(2, "after the fixture");
  });
  host.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(queue->signals(), 2u);
}

// An entry the runner refuses at load is a test failure that names it, not
// a crash when the name is first resolved.
TEST(PluginTestFixtureTest, ACatalogEntryWithoutAFactoryFailsTheTestByName) {
  HandDriven fixture;
  fixture.up();
  EXPECT_NONFATAL_FAILURE(fixture.addPlugin(&catalogWithoutAFactory),
                          "plugin 'under test': catalog entry 1 (demo::Service) has no factory");
  static HandDriven* current;  // EXPECT_FATAL_FAILURE sees no local variables
  current = &fixture;
  EXPECT_FATAL_FAILURE(current->addFactory("demo::Other", nullptr), "addFactory(\"demo::Other\"): no factory");
  // Nothing of the refused plugin was kept.
  EXPECT_NONFATAL_FAILURE(fixture.createInterface("demo::Fine"), "for demo::Fine in the catalog");
  fixture.down();
}

}  // namespace
