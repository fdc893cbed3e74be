// The plugin author's fixture outlived by a host thread: after TearDown the
// services a thread still holds go on working and never call back into the
// destroyed fixture.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "vrx/container/Array.h"
#include "vrx/datapool/TypedItems.h"
#include "vrx/host/PluginSet.h"
#include "vrx/osal/MainTaskDispatcher.h"
#include "vrx/utils/DelegateGen.h"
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
  using PluginTest::advance;
  using PluginTest::createInterface;
  using PluginTest::now;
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

// A runnable that breaks the kit's rules in the way its name says.
template <int kWhat>
class Careless : public vrx::launcher::Runnable {
 public:
  enum { kAssert, kLeakAnObject, kKeepItself, kCrash };
  void run() override {
    if (kWhat == kAssert) {
      vrx::Array<std::uint32_t> empty;
      m_read = *empty.end();  // the kit asserts: the end is no element
    }
    if (kWhat == kLeakAnObject) new Missing;  // never released
    if (kWhat == kKeepItself) vrx::addRef(this);
    if (kWhat == kCrash) {
      std::raise(SIGSEGV);
      m_read = 1;  // not a tail call: this frame stays on the stack
    }
  }
  void stop() override {}
  std::uint32_t m_read = 7;
};
template <int kWhat>
RefCountedPtr<vrx::InterfaceBase> makeCareless(const RefCountedPtr<vrx::FactoryContext>&) {
  return RefCountedPtr<vrx::InterfaceBase>(new Careless<kWhat>);
}

// Notes, while it runs, the plugin call a failure line would name, and
// leaves a task for t=250.
std::vector<std::string> g_witnessed;
class Witness : public vrx::launcher::Runnable {
 public:
  explicit Witness(const RefCountedPtr<vrx::osal::MainTaskDispatcher>& dispatcher) : m_dispatcher(dispatcher) {}
  void run() override {
    g_witnessed.push_back(vrx::host::describeRunningPluginCall());
    m_dispatcher->postDelayed(&m_later, 250, 16);
  }
  void stop() override { m_dispatcher->remove(&m_later); }
  RefCountedPtr<vrx::osal::MainTaskDispatcher> m_dispatcher;
  vrx::DelegateTask m_later;  // does nothing when it runs
};
RefCountedPtr<vrx::InterfaceBase> makeWitness(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto dispatcher = context->resolve<vrx::osal::MainTaskDispatcher>(true);
  if (!dispatcher.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new Witness(dispatcher));
}

void catalogWithoutAFactory(vrx::Catalog* catalog) {
  catalog->append(vrx::CatalogEntry{"demo::Fine", &makeNothing});
  catalog->append(vrx::CatalogEntry{"demo::Service", nullptr});
}

// The failures a statement reports, kept from the test, each as
// "file:line: message" with the file's name only: where the fixture says
// the failure is, and what it says.
std::vector<std::string> failuresOf(const std::function<void()>& statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    statement();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    std::string message = r.message();
    if (message.compare(0, 7, "Failed\n") == 0) message = message.substr(7);  // ADD_FAILURE's word
    const std::string file = r.file_name() != nullptr ? r.file_name() : "?";
    messages.push_back(file.substr(file.rfind('/') + 1) + ":" + std::to_string(r.line_number()) + ": " + message);
  }
  return messages;
}
// "PluginTestFixtureTest.cpp:<line>: ": a failure at that line of this file.
std::string here(int line) { return "PluginTestFixtureTest.cpp:" + std::to_string(line) + ": "; }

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
  const int line = __LINE__ + 1;
  EXPECT_EQ(failuresOf([&] { fixture.addPlugin(&catalogWithoutAFactory); }),
            (std::vector<std::string>{here(line) + "plugin 'under test': catalog entry 1 (demo::Service) has no factory"}));
  EXPECT_EQ(failuresOf([&] { fixture.addFactory("demo::Other", nullptr); }),
            (std::vector<std::string>{here(__LINE__ - 1) + "addFactory(\"demo::Other\"): no factory"}));
  // Nothing of the refused plugin was kept.
  EXPECT_EQ(failuresOf([&] { fixture.createInterface("demo::Fine"); }),
            (std::vector<std::string>{here(__LINE__ - 1) +
                                      "no factory #1 for demo::Fine in the catalog (it has 0)"}));
  fixture.down();
}

// Two tests in a row: the second starts as the first did, whatever the first
// left behind (its virtual time, a failure injection armed and never reached).
TEST(PluginTestFixtureTest, EachTestStartsCleanWhateverTheOneBeforeLeft) {
  g_witnessed.clear();
  for (int test = 1; test <= 2; ++test) {
    HandDriven fixture;
    ASSERT_EQ(failuresOf([&] { fixture.up(); }), std::vector<std::string>{}) << "test " << test;
    EXPECT_EQ(fixture.now(), 0u) << "test " << test;
    fixture.addFactory(vrx::launcher::Runnable::catalogName(), &makeWitness);
    fixture.startRunnable();
    fixture.advance(250);
    vrx_testing_failAllocation(1, false);
    EXPECT_EQ(failuresOf([&] { fixture.down(); }), std::vector<std::string>{}) << "test " << test;
  }
  EXPECT_EQ(vrx_testing_injectedFailures(), 0u);
  ASSERT_EQ(g_witnessed.size(), 2u);
  for (const std::string& call : g_witnessed) EXPECT_NE(call.find(", in run, at t=0"), std::string::npos) << call;
}

// What the fixture says when a component is not made, or asks for an item
// as the wrong type: the runner's words and numbering, a failed test.
const int testLine = __LINE__ + 1;
TEST(PluginTestFixtureTest, NotCreatedAndWrongTypeAccessesAreFailuresThatSayWhy) {
  HandDriven fixture;
  fixture.up();
  fixture.addFactory(vrx::launcher::Runnable::catalogName(), &makeWithoutItsService);
  fixture.addFactory(vrx::launcher::Runnable::catalogName(), &makeWrongTypes);
  fixture.setDatapool("1 int 5\n");
  // At the line of the fixture call.
  EXPECT_EQ(failuresOf([&] { fixture.startRunnable(); }),
            (std::vector<std::string>{here(__LINE__ - 1) + "runnable #1: not created; unresolved: demo::Missing"}));
  EXPECT_EQ(failuresOf([&] { fixture.startRunnable(2); }),
            (std::vector<std::string>{here(__LINE__ - 1) +
                                      "no factory #3 for vrx::launcher::Runnable in the catalog (it has 2)"}));
  // Found in the plugin's code: at the test's own line.
  RefCountedPtr<vrx::launcher::Runnable> runnable;
  EXPECT_EQ(failuresOf([&] { runnable = fixture.startRunnable(1); }),
            (std::vector<std::string>{
                here(testLine) + "datapool: item 1 asked for as text, but it is an int item: nothing given",
                here(testLine) + "datapool: item 1 asked for as bool, but it is an int item: nothing given"}));
  RefCountedPtr<WrongTypes> wrong(runnable);
  ASSERT_TRUE(wrong.valid());
  EXPECT_FALSE(wrong->m_read);
  EXPECT_FALSE(wrong->m_wrote);
  runnable.reset();
  wrong.reset();
  fixture.down();
}

// The crash's line and, where debug information is read, the plugin's
// frames under it by function and source line.
const char* const kCrashLine =
    "\\[  CRASHED \\] PluginTestFixtureTest\\.AssertionsLeaksAndCrashesNameTheTestAndTheLine: .*in run, at t=0: "
    "crashed: segmentation fault\n"
#ifdef VRX_WITH_LIBDW
    "(  at .*\n)*  at \\(anonymous namespace\\)::Careless<3>::run\\(\\) \\(PluginTestFixtureTest\\.cpp:[0-9]+\\)\n"
#endif
    ;

// What a test leaves alive is named, with the line that made it; a kit
// assertion and a crash end the test binary with a line naming the test
// and the plugin call.
TEST(PluginTestFixtureTest, AssertionsLeaksAndCrashesNameTheTestAndTheLine) {
  using Runnable = vrx::launcher::Runnable;
  {
    HandDriven fixture;
    fixture.up();
    fixture.addFactory(Runnable::catalogName(), &makeCareless<Careless<0>::kLeakAnObject>);
    fixture.addFactory(Runnable::catalogName(), &makeCareless<Careless<0>::kKeepItself>);
    fixture.startRunnable(0);
    fixture.startRunnable(1);
    const std::vector<std::string> failures = failuresOf([&] { fixture.down(); });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("2 host blocks the test made are still alive after every component was released: "),
              std::string::npos)
        << failures[0];
    EXPECT_NE(failures[0].find("a vrx::launcher::Runnable component"), std::string::npos) << failures[0];
#ifdef VRX_WITH_LIBDW
    EXPECT_NE(failures[0].find("run() (PluginTestFixtureTest.cpp:"), std::string::npos) << failures[0];
#endif
  }
  EXPECT_DEATH(
      {
        HandDriven fixture;
        fixture.up();
        fixture.addFactory(Runnable::catalogName(), &makeCareless<Careless<0>::kAssert>);
        fixture.startRunnable();
      },
      "\\[  ASSERT  \\] PluginTestFixtureTest\\.AssertionsLeaksAndCrashesNameTheTestAndTheLine: .*in run, at t=0: "
      "kit assertion failed: .* at .*Array\\.h:");
  EXPECT_DEATH(
      {
        HandDriven fixture;
        fixture.up();
        fixture.addFactory(Runnable::catalogName(), &makeCareless<Careless<0>::kCrash>);
        fixture.startRunnable();
      },
      kCrashLine);
}

// The built file read as the host reads it: what a test of the linked-in
// code cannot see.
TEST(PluginTestFixtureTest, APluginFileIsCheckedAsTheHostLoadsIt) {
  const std::string fixtures = VRX_FIXTURE_DIR;
  struct Case {
    std::string file;
    std::string problem;  // a part of the one line expected; empty: none
  } cases[] = {
      {std::string(VRX_PLUGIN_DIR) + "/libthermo.so", ""},
      {fixtures + "/liblintextra.so", "liblintextra.so exports lint_helper beyond the two entry points"},
      {fixtures + "/libnoentry.so", "does not export vrx_plugin_extendCatalog"},
      {fixtures + "/libwrongversion.so", "refused: built for \"ORVANE VRX 6.4.9.100000\""},
      {fixtures + "/libnullfactory.so", "catalog entry 1 (lint::Service) has no factory"},
      {fixtures + "/libnothere.so", "libnothere.so"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> problems = vrx::testing::checkPluginFile(c.file);
    if (c.problem.empty()) {
      EXPECT_EQ(problems, std::vector<std::string>{}) << c.file;
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.file;
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
  }
}

}  // namespace
