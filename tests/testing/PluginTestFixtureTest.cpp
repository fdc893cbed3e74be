// The plugin author's fixture outlived by a host thread: after TearDown the
// services a thread still holds go on working and never call back into the
// destroyed fixture.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "vrx/datapool/TypedItems.h"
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
  using PluginTest::setDatapool;
  using PluginTest::startRunnable;
};

RefCountedPtr<vrx::InterfaceBase> makeNothing(const RefCountedPtr<vrx::FactoryContext>&) {
  return RefCountedPtr<vrx::InterfaceBase>();
}
// A service no host here provides.
class Missing : public vrx::InterfaceBase {
 public:
  static const char* catalogName() { return "demo::Missing"; }
};
RefCountedPtr<vrx::InterfaceBase> makeWithoutItsService(const RefCountedPtr<vrx::FactoryContext>& context) {
  if (!context->resolve<Missing>(true).valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>();
}
// Reads item 1 as a text, writes it as a boolean.
class WrongTypes : public vrx::launcher::Runnable {
 public:
  explicit WrongTypes(const RefCountedPtr<vrx::datapool::Datapool>& pool) : m_pool(pool) {}
  void run() override {
    const char* text = nullptr;
    m_read = vrx::datapool::readItem(*m_pool, 1, &text);
    m_wrote = vrx::datapool::writeItem(*m_pool, 1, true);
  }
  void stop() override {}
  bool m_read = true, m_wrote = true;
  RefCountedPtr<vrx::datapool::Datapool> m_pool;
};
RefCountedPtr<vrx::InterfaceBase> makeWrongTypes(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto pool = context->resolve<vrx::datapool::Datapool>(true);
  if (!pool.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new WrongTypes(pool));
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

// The failures a statement reports, by their messages, kept from the test.
std::vector<std::string> failuresOf(const std::function<void()>& statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    statement();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    const std::string message = results.GetTestPartResult(i).message();
    messages.push_back(message.compare(0, 7, "Failed\n") == 0 ? message.substr(7) : message);  // ADD_FAILURE's word
  }
  return messages;
}

// What the fixture says when a component is not made, or asks for an item
// as the wrong type: the runner's words and numbering, a failed test.
TEST(PluginTestFixtureTest, NotCreatedAndWrongTypeAccessesAreFailuresThatSayWhy) {
  HandDriven fixture;
  fixture.up();
  fixture.addFactory(vrx::launcher::Runnable::catalogName(), &makeWithoutItsService);
  fixture.addFactory(vrx::launcher::Runnable::catalogName(), &makeWrongTypes);
  fixture.setDatapool("1 int 5\n");
  EXPECT_EQ(failuresOf([&] { fixture.startRunnable(); }),
            (std::vector<std::string>{"runnable #1: not created; unresolved: demo::Missing"}));
  EXPECT_EQ(failuresOf([&] { fixture.startRunnable(2); }),
            (std::vector<std::string>{"no factory #3 for vrx::launcher::Runnable in the catalog (it has 2)"}));
  RefCountedPtr<vrx::launcher::Runnable> runnable;
  EXPECT_EQ(failuresOf([&] { runnable = fixture.startRunnable(1); }),
            (std::vector<std::string>{"datapool: item 1 asked for as text, but it is an int item: nothing given",
                                      "datapool: item 1 asked for as bool, but it is an int item: nothing given"}));
  RefCountedPtr<WrongTypes> wrong(runnable);
  ASSERT_TRUE(wrong.valid());
  EXPECT_FALSE(wrong->m_read);
  EXPECT_FALSE(wrong->m_wrote);
  runnable.reset();
  wrong.reset();
  fixture.down();
}

}  // namespace
