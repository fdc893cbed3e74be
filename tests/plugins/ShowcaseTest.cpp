#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "ShowcaseRunnable.h"
#include "support/CoreFixture.h"
#include "support/FakeContext.h"
#include "support/Mocks.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostEventQueue.h"
#include "vrx/host/HostResourcer.h"
#include "vrx/host/HostServices.h"
#include "vrx/host/HostSession.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/PngFile.h"
#include "vrx/host/VirtualDispatcher.h"

namespace {

using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using vrx::RefCountedPtr;
using vrx::datapool::ItemId;
using namespace vrx::host;
using vrx::test::FakeContext;
namespace ItemType = vrx::datapool::ItemType;

// Records the calls the showcase makes on the resourcer; can fail the
// "mandelbrot_image" lookup a number of times.
class CountingResourcer : public HostResourcer {
 public:
  TypeId lookupType(const char* name) const override {
    lookups.push_back(name);
    if (std::string(name) == "mandelbrot_image" && failMandelbrotLookups > 0) {
      --failMandelbrotLookups;
      return TypeId();
    }
    return HostResourcer::lookupType(name);
  }
  bool registerType(int category, const char* name) override {
    calls.push_back("registerType " + std::to_string(category) + " " + name);
    return HostResourcer::registerType(category, name);
  }
  bool registerConverter(vrx::resourcer::ResourceProvider* c, const TypeId& s, const TypeId& r) override {
    calls.push_back("registerConverter");
    return HostResourcer::registerConverter(c, s, r);
  }
  Handle createHandle(int category, int flag, TypeId type) override {
    calls.push_back("createHandle " + std::to_string(category) + " " + std::to_string(flag) + " " +
                    std::to_string(type.value));
    return HostResourcer::createHandle(category, flag, type);
  }
  void releaseHandle(Handle handle) override {
    calls.push_back("releaseHandle");
    HostResourcer::releaseHandle(handle);
  }
  // With refuseImageObjects set, an entry asked for as "image" has none.
  RefCountedPtr<vrx::resourcer::Resource> getResource(Handle handle, const TypeId& type, std::int32_t* status) override {
    if (refuseImageObjects && type == HostResourcer::lookupType("image")) return RefCountedPtr<vrx::resourcer::Resource>();
    return HostResourcer::getResource(handle, type, status);
  }
  mutable std::vector<std::string> lookups;
  mutable int failMandelbrotLookups = 0;
  bool refuseImageObjects = false;
  std::vector<std::string> calls;
};

const char* kItems =
    "11 int 0\n12 int 5\n13 bool 0\n14 image\n15 image\n16 int 0\n17 text \"\"\n18 textlist\n19 int 0\n20 int 3\n";

class ShowcaseTest : public vrx::test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // One folder per test process: ctest runs tests side by side.
    folder = ::testing::TempDir() + "showcase-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("mkdir -p '" + folder + "'").c_str());
    std::ofstream(folder + "/datapool.dp") << kItems;
    RgbImage badge;
    badge.width = 3;
    badge.height = 2;
    badge.rgb.assign(18, 200);
    std::string error;
    ASSERT_TRUE(writePng(folder + "/badge.png", badge, &error)) << error;

    wire();
  }
  void TearDown() override {
    if (showcase.valid()) showcase->stop();
    session->shutDown();
    showcase.reset();
    context.reset();
    session.reset();
    datapool.reset();
    dispatcher.reset();
    events.reset();
    resourcer.reset();
    settings.reset();
    std::system(("rm -rf '" + folder + "'").c_str());
    CoreTest::TearDown();
  }
  // A fresh host session whose resourcer is the counting one; its services
  // are also registered with the fake context the tests hand the factory.
  void wire() {
    session.reset(new HostSession(plugins, noTrace));
    resourcer = RefCountedPtr<CountingResourcer>(new CountingResourcer);
    std::string why;
    ASSERT_TRUE(session->make(&why, [this](HostServices& host) { host.resourcer = resourcer; })) << why;
    HostServices& host = session->services();
    context = RefCountedPtr<FakeContext>(new FakeContext);
    ASSERT_TRUE(host.registerWith(*context));
    datapool = host.datapool;
    dispatcher = host.dispatcher;
    events = host.eventQueue;
    settings = host.settings;
    settings->set("vrx.model.default.path", vrx::configuration::kSettingText, folder);
    settings->set("datapoolFile", vrx::configuration::kSettingFilePath, "datapool.dp");
    settings->set("ImageFile", vrx::configuration::kSettingFilePath, "badge.png");
    events->setSendObserver([this](const vrx::eventsystem::global::Event& e) { sent.push_back(HostEventQueue::describe(e)); });
    datapool->setImageDescriber([this](vrx::resourcer::ResourceHandle h) { return resourcer->describe(h); });
  }
  RefCountedPtr<showcase::ShowcaseRunnable> make() {
    showcase = RefCountedPtr<showcase::ShowcaseRunnable>(
        showcase::createShowcaseRunnable(RefCountedPtr<vrx::FactoryContext>(context)));
    return showcase;
  }
  void start() {
    ASSERT_TRUE(make().valid());
    showcase->run();
    dispatcher->runUntil(dispatcher->now());  // the start-up pass
  }
  // The host's shutdown of one showcase; the next round gets a new session.
  void shutDownRound() {
    session->shutDown();
    showcase.reset();
    wire();
  }
  void ticks(int n) { dispatcher->runUntil(dispatcher->now() + 500u * static_cast<unsigned>(n)); }
  std::string item(ItemId id) { return datapool->describe(id); }
  void sendListened(const std::vector<std::int32_t>& ints) {
    events->sendEvent(events->makeEvent(showcase::kGroupId, showcase::kListenedEventId, ints), 0);
  }

  std::string folder;
  PluginSet plugins;  // none loaded: the showcase's code is linked in
  std::ostream noStream{nullptr};
  Trace noTrace{noStream, TraceFormat::kText};
  std::unique_ptr<HostSession> session;
  RefCountedPtr<FakeContext> context;
  RefCountedPtr<HostDatapool> datapool;
  RefCountedPtr<VirtualDispatcher> dispatcher;
  RefCountedPtr<HostEventQueue> events;
  RefCountedPtr<CountingResourcer> resourcer;
  RefCountedPtr<HostSettings> settings;
  RefCountedPtr<showcase::ShowcaseRunnable> showcase;
  std::vector<std::string> sent;
};

TEST_F(ShowcaseTest, FactoryNeedsDispatcherDatapoolAndEventQueueAndMemory) {
  EXPECT_FALSE(showcase::createShowcaseRunnable(RefCountedPtr<vrx::FactoryContext>()).valid());
  const std::vector<std::string> order = {"vrx::osal::MainTaskDispatcher", "vrx::datapool::Datapool",
                                          "vrx::eventsystem::global::EventQueue"};
  for (std::size_t missing = 0; missing < order.size(); ++missing) {
    RefCountedPtr<FakeContext> partial(new FakeContext);
    for (std::size_t i = 0; i < order.size(); ++i)
      if (i != missing) partial->services[order[i]] = context->services[order[i]];
    EXPECT_FALSE(showcase::createShowcaseRunnable(RefCountedPtr<vrx::FactoryContext>(partial)).valid());
    EXPECT_EQ(partial->resolved, std::vector<std::string>(order.begin(), order.begin() + missing + 1));
  }
  const int before = dispatcher->m_counter.value();
  vrx_testing_failAllocation(1, false);
  EXPECT_FALSE(make().valid());
  EXPECT_EQ(dispatcher->m_counter.value(), before);
  ASSERT_TRUE(make().valid());
  EXPECT_EQ(context->resolved.size(), 2 * order.size());  // settings and resourcer wait for run
  EXPECT_FALSE(showcase->memImageId().valid());
  EXPECT_FALSE(showcase->mandelbrotImageId().valid());
  EXPECT_EQ(showcase->frameCount(), 0u);
}

TEST_F(ShowcaseTest, RunWithoutResourcerStartsNothingAndStopStillWithdrawsEverything) {
  context->services.erase("vrx::resourcer::Resourcer");
  RefCountedPtr<StrictMock<vrx::test::MockDispatcher>> mock(new StrictMock<vrx::test::MockDispatcher>);
  context->provide<vrx::osal::MainTaskDispatcher>(RefCountedPtr<vrx::osal::MainTaskDispatcher>(mock));
  ASSERT_TRUE(make().valid());
  showcase->run();  // the strict dispatcher refuses any post
  EXPECT_EQ(events->listenerCount(), 0u);
  EXPECT_EQ(datapool->changeHandlerCount(), 0u);
  EXPECT_EQ(item(11), "");  // the datapool file was not loaded
  {
    // A sync on each side of the removals: a task running when stop begins
    // may re-post itself before it ends.
    ::testing::InSequence order;
    EXPECT_CALL(*mock, sync());
    EXPECT_CALL(*mock, remove(showcase->changeTask())).WillOnce(Return(false));
    EXPECT_CALL(*mock, remove(showcase->tickTask())).WillOnce(Return(false));
    EXPECT_CALL(*mock, sync());
  }
  const int mockBefore = mock->m_counter.value();
  showcase->stop();
  EXPECT_EQ(mock->m_counter.value(), mockBefore - 1);
  showcase->stop();  // the dispatcher is gone: no second withdrawal
  showcase->run();   // stopped: nothing
  showcase->onAnimationTick();
  EXPECT_EQ(showcase->frameCount(), 0u);
  showcase.reset();
}

TEST_F(ShowcaseTest, RunWithoutDatapoolFileStillListensAndTicks) {
  settings = RefCountedPtr<HostSettings>(new HostSettings);
  settings->set("vrx.model.default.path", vrx::configuration::kSettingText, folder);
  context->provide<vrx::configuration::Settings>(RefCountedPtr<vrx::configuration::Settings>(settings));
  start();
  EXPECT_EQ(events->listenerCount(), 1u);
  EXPECT_TRUE(dispatcher->isQueued(showcase->tickTask()));
  ticks(2);
  EXPECT_EQ(showcase->frameCount(), 2u);
  EXPECT_EQ(item(16), "");
}

TEST_F(ShowcaseTest, SecondRunAndStopChangeNothingMore) {
  start();
  showcase->run();
  EXPECT_EQ(events->listenerCount(), 1u);
  EXPECT_EQ(datapool->changeHandlerCount(), 1u);
  showcase->stop();
  EXPECT_EQ(events->listenerCount(), 0u);
  EXPECT_EQ(dispatcher->queued(), 0u);
  showcase->stop();
  showcase->run();
  EXPECT_EQ(events->listenerCount(), 0u);
  ticks(3);
  EXPECT_EQ(showcase->frameCount(), 0u);
  // A notification after stop posts nothing: the dispatcher holder is empty.
  EXPECT_EQ(showcase->onDatapoolChanged(), vrx::kNoDispatcher);
  showcase->handleDatapoolChanges();  // returns at once
}

TEST_F(ShowcaseTest, TicksPublishCountTextAndParity) {
  resourcer->setReadyAfter(1000);  // no image chain: only the counters
  start();
  ticks(1);
  EXPECT_EQ(item(16), "1");
  EXPECT_EQ(item(17), "\"0x1\"");
  EXPECT_EQ(item(13), "true");
  ticks(1);
  EXPECT_EQ(item(16), "2");
  EXPECT_EQ(item(17), "\"0x2\"");
  EXPECT_EQ(item(13), "false");
  ticks(253);
  EXPECT_EQ(item(16), "255");
  EXPECT_EQ(item(17), "\"0xFF\"");
  EXPECT_EQ(item(13), "true");
  EXPECT_EQ(dispatcher->now(), 255u * 500u);
}

TEST_F(ShowcaseTest, TickWithoutCounterItemsStillCommitsAndReposts) {
  std::ofstream(folder + "/datapool.dp") << "11 int 0\n";
  int commits = 0;
  datapool->setCommitObserver([&](const std::vector<ItemId>&) { ++commits; });
  start();
  const int afterStart = commits;
  ticks(3);
  EXPECT_EQ(commits - afterStart, 3);
  EXPECT_EQ(showcase->frameCount(), 3u);
  EXPECT_TRUE(dispatcher->isQueued(showcase->tickTask()));
}

TEST_F(ShowcaseTest, MirrorAndWindowSteps) {
  start();
  EXPECT_EQ(item(11), "5");  // the start-up pass
  EXPECT_EQ(item(18), "length 999 window 0+3 {0: \"6.5.0.134162\", 1: \"Tarnwell Systems GmbH\", 2: \"ORVANE VRX\"}");
  std::string allRows = "0: \"6.5.0.134162\", 1: \"Tarnwell Systems GmbH\", 2: \"ORVANE VRX\"";
  for (int r = 3; r < 999; ++r) allRows += ", " + std::to_string(r) + ": \"line " + std::to_string(r) + "\"";
  struct Case {
    std::int32_t first, count;
    std::string list;
  };
  const Case cases[] = {
      {995, 10, "length 999 window 995+10 {995: \"line 995\", 996: \"line 996\", 997: \"line 997\", 998: \"line 998\"}"},
      {1000, 10, "length 999 window 1000+10 {}"},
      {0, 0, "length 999 window 0+0 {}"},
      {3, 1, "length 999 window 3+1 {3: \"line 3\"}"},
      // A count of -1 is 2^32 - 1 rows: the whole list from `first`, unless
      // first + count wraps below it.
      {0, -1, "length 999 window 0+4294967295 {" + allRows + "}"},
      {997, -1, "length 999 window 997+4294967295 {}"},
      {-1, 2, "length 999 window 4294967295+2 {}"},
  };
  for (const Case& c : cases) {
    ItemValue first, count;
    first.type = count.type = ItemType::kInteger;
    first.integer = c.first;
    count.integer = c.count;
    std::string error;
    ASSERT_TRUE(datapool->writeExternal(19, first, &error));
    ASSERT_TRUE(datapool->writeExternal(20, count, &error));
    dispatcher->runUntil(dispatcher->now());
    EXPECT_EQ(item(18), c.list) << c.first << "+" << c.count;
  }
}

TEST_F(ShowcaseTest, MissingItemsOfTheSteps) {
  std::ofstream(folder + "/datapool.dp") << "11 int 9\n18 textlist\n19 int 4\n";  // no 12, no 20
  start();
  showcase->onItemChanged(12);
  EXPECT_EQ(item(11), "0");
  showcase->onItemChanged(19);
  EXPECT_EQ(item(18), "length 0 {}");  // the count is required: nothing written
  std::ofstream(folder + "/datapool.dp") << "12 int 9\n18 textlist\n20 int 2\n";  // no 11, no 19
  std::string error;
  ASSERT_TRUE(datapool->loadFile(folder + "/datapool.dp", &error));
  showcase->onItemChanged(12);
  showcase->onItemChanged(20);
  EXPECT_EQ(item(18), "length 999 window 0+2 {0: \"6.5.0.134162\", 1: \"Tarnwell Systems GmbH\"}");
  // The list itself, the mirror and the items the tick writes trigger
  // nothing: a fill now would write the window the count asks for.
  std::ofstream(folder + "/datapool.dp") << "11 int 9\n12 int 4\n18 textlist\n19 int 0\n20 int 2\n";
  ASSERT_TRUE(datapool->loadFile(folder + "/datapool.dp", &error));
  for (ItemId id : {18u, 11u, 13u, 17u, 21u}) showcase->onItemChanged(id);
  EXPECT_EQ(item(18), "length 0 {}");
  EXPECT_EQ(item(11), "9");
}

TEST_F(ShowcaseTest, EveryCommittedPassSignalsAndAFailedOneDoesNot) {
  start();
  const auto afterStart = events->signals();
  EXPECT_EQ(afterStart, 1u);  // the start-up pass
  showcase->handleDatapoolChanges();  // no identifiers
  EXPECT_EQ(events->signals(), 2u);
  datapool->markNotified(12);
  dispatcher->discardAll();
  vrx_testing_failAllocation(1, false);  // the identifier array cannot grow
  showcase->handleDatapoolChanges();
  EXPECT_EQ(events->signals(), 2u);
}

TEST_F(ShowcaseTest, EventRepliesCarryTheSameInteger) {
  start();
  for (std::int32_t v : {42, -7, 0}) sendListened({v});
  sendListened({});  // no parameter: no reply
  events->sendEvent(events->makeEvent(showcase::kGroupId, showcase::kReplyEventId, {5}), 0);  // not listened to
  const std::string listened = std::string(showcase::kGroupId) + "/" + showcase::kListenedEventId;
  const std::string reply = std::string(showcase::kGroupId) + "/" + showcase::kReplyEventId;
  EXPECT_EQ(sent, (std::vector<std::string>{listened + " [42]", reply + " [42]", listened + " [-7]", reply + " [-7]",
                                            listened + " [0]", reply + " [0]", listened + " []", reply + " [5]"}));
}

TEST_F(ShowcaseTest, NoReplyWhenTheReplyOrItsParameterCannotBeMade) {
  start();
  for (int allocation : {1, 2}) {  // the reply event, then its parameter
    RefCountedPtr<vrx::eventsystem::global::Event> e =
        events->makeEvent(showcase::kGroupId, showcase::kListenedEventId, {1});
    sent.clear();
    vrx_testing_failAllocation(allocation, false);
    events->sendEvent(e, 0);
    vrx_testing_failAllocation(0, false);
    EXPECT_EQ(sent.size(), 1u) << "allocation " << allocation;  // only the received event
  }
}

TEST_F(ShowcaseTest, NoEventReachesTheHandlerAfterStop) {
  start();
  showcase->stop();
  sendListened({42});
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ShowcaseTest, ImagesRegisteredOnceWhenTheResourcerIsReady) {
  start();
  ticks(1);
  EXPECT_EQ(resourcer->calls,
            (std::vector<std::string>{"registerType 39 mandelbrot_image", "registerConverter", "createHandle 39 0 0",
                                      "releaseHandle", "createHandle 39 1 65535", "releaseHandle"}));
  EXPECT_EQ(item(15), "mandelbrot_image 128x128");
  EXPECT_EQ(item(14), "image 3x2");
  resourcer->calls.clear();
  ticks(2);
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "registerType 39 mandelbrot_image"), 0);
  // Per tick: each publish gives its own reference back, and each item lets
  // go of the previous frame's entry.
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "releaseHandle"), 8);
  EXPECT_EQ(resourcer->entryCount(), 2u);  // the two the datapool items hold
  EXPECT_EQ(resourcer->unknownReleases(), 0u);
  EXPECT_EQ(resourcer->converterCount(), 1u);
}

TEST_F(ShowcaseTest, LateResourcerAndFailingLookupsRetryOnLaterTicks) {
  resourcer->setReadyAfter(1);
  start();
  ticks(1);
  EXPECT_EQ(item(15), "no image");
  EXPECT_EQ(item(14), "image 3x2");
  ticks(1);
  EXPECT_EQ(item(15), "mandelbrot_image 128x128");
  EXPECT_EQ(item(16), "2");  // item 15 first shows frame 2
}

TEST_F(ShowcaseTest, FailingTypeLookupsRetryOnLaterTicks) {
  resourcer->failMandelbrotLookups = 3;
  start();
  ticks(4);
  EXPECT_EQ(std::count(resourcer->lookups.begin(), resourcer->lookups.end(), "mem_image"), 4);
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "registerType 39 mandelbrot_image"), 4);
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "registerConverter"), 1);
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "createHandle 39 1 65535"), 1);
}

TEST_F(ShowcaseTest, WithoutImageFileOnlyItemFifteenIsPublished) {
  settings = RefCountedPtr<HostSettings>(new HostSettings);
  settings->set("vrx.model.default.path", vrx::configuration::kSettingText, folder);
  settings->set("datapoolFile", vrx::configuration::kSettingFilePath, "datapool.dp");
  context->provide<vrx::configuration::Settings>(RefCountedPtr<vrx::configuration::Settings>(settings));
  start();
  ticks(2);
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "createHandle 39 0 0"), 0);
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "createHandle 39 1 65535"), 2);
  EXPECT_EQ(item(14), "no image");
}

// Without an image object for the new handle the file is not set on it, but
// item 14 still takes the handle.
TEST_F(ShowcaseTest, ItemFourteenIsWrittenWhenTheHandleHasNoImageObject) {
  resourcer->refuseImageObjects = true;
  start();
  ticks(1);
  EXPECT_EQ(item(14), "image entry without content");
  EXPECT_EQ(std::count(resourcer->calls.begin(), resourcer->calls.end(), "createHandle 39 0 0"), 1);
  resourcer->refuseImageObjects = false;
  ticks(1);
  EXPECT_EQ(item(14), "image 3x2");
}

// A frame that cannot be made leaves its handle without content, and item
// 15 still takes that handle. The tick's host allocations fail one at a
// time until the frame's is hit (the others are the item writes).
TEST_F(ShowcaseTest, ItemFifteenIsWrittenWhenTheFrameCannotBeMade) {
  datapool->setImageDescriber([this](vrx::resourcer::ResourceHandle h) {
    return "handle " + std::to_string(h) + ": " + resourcer->describe(h);
  });
  start();
  ticks(1);
  const std::string noContent = "none entry without content";
  bool emptyFrame = false;
  for (std::uint64_t n = 1; n <= 32 && !emptyFrame; ++n) {
    const std::string before = item(15);
    vrx_testing_failAllocation(n, false);
    ticks(1);
    const bool injected = vrx_testing_injectedFailures() > 0;
    vrx_testing_failAllocation(0, false);
    ASSERT_TRUE(injected) << "no host allocation of a tick made the frame fail; item 15 is " << item(15);
    emptyFrame = item(15).find(noContent) != std::string::npos;
    if (emptyFrame) {
      EXPECT_NE(item(15), before) << "allocation " << n;  // this tick's handle
    }
  }
  EXPECT_TRUE(emptyFrame);
  ticks(1);
  EXPECT_NE(item(15).find("mandelbrot_image 128x128"), std::string::npos) << item(15);
}

TEST_F(ShowcaseTest, TheImageTypeOfGetImageIsLookedUpOncePerLoadedPlugin) {
  start();
  ticks(1);  // the first getImage of this process has run by now
  resourcer->lookups.clear();
  ticks(3);
  EXPECT_EQ(std::count(resourcer->lookups.begin(), resourcer->lookups.end(), "image"), 3);  // publishFileImage's own
}

// Events arrive on several host threads while ticks and change passes run on
// the main task.
TEST_F(ShowcaseTest, EventsFromHostThreadsWhileTheMainTaskRuns) {
  std::mutex misuseMutex;
  std::vector<std::string> misuse;
  auto record = [&](const std::string& r) {
    std::lock_guard<std::mutex> lock(misuseMutex);
    misuse.push_back(r);
  };
  datapool->checkMainTask(std::this_thread::get_id(), record);
  resourcer->checkMainTask(std::this_thread::get_id(), record);
  std::atomic<int> replies{0};
  events->setSendObserver([&](const vrx::eventsystem::global::Event& e) {
    if (std::string(const_cast<vrx::eventsystem::global::Event&>(e).event()) == showcase::kReplyEventId) ++replies;
  });
  start();
  constexpr int kThreads = 4, kEvents = 50;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) sendListened({t * 100 + i});
      ++done;
    });
  }
  // At least a few passes on the main task, however fast the threads are:
  // the last assertion is about the mirror the passes keep.
  std::int32_t value = 0;
  while (value < 3 || done.load() < kThreads) {
    ItemValue v;
    v.type = ItemType::kInteger;
    v.integer = ++value;
    std::string error;
    datapool->writeExternal(12, v, &error);
    ticks(1);
  }
  for (auto& t : threads) t.join();
  ticks(1);
  EXPECT_EQ(replies.load(), kThreads * kEvents);
  EXPECT_TRUE(misuse.empty()) << misuse.front();
  EXPECT_EQ(item(11), std::to_string(value));
}

// stop on a host thread while the main task is inside a tick: the tick must
// not re-post itself past stop, and must not read the holders stop empties.
// Bounded: at most kRounds rounds and about two seconds.
TEST_F(ShowcaseTest, StopOnAHostThreadWhileTicksRunLeavesNothingQueued) {
  constexpr int kRounds = 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    start();
    std::atomic<int> commits{0};
    datapool->setCommitObserver([&](const std::vector<ItemId>&) { ++commits; });
    std::atomic<bool> stopped{false};
    std::thread host([&] {
      while (commits.load() < 1 + round % 3) std::this_thread::yield();
      showcase->stop();
      stopped = true;
    });
    while (!stopped.load()) ticks(1);
    host.join();
    EXPECT_FALSE(dispatcher->isQueued(showcase->tickTask())) << "round " << round;
    EXPECT_FALSE(dispatcher->isQueued(showcase->changeTask())) << "round " << round;
    const std::uint32_t frames = showcase->frameCount();
    ticks(2);
    EXPECT_EQ(showcase->frameCount(), frames) << "round " << round;
    shutDownRound();
    if (::testing::Test::HasFailure()) break;
  }
}

// Change notifications from host threads while another host thread stops the
// showcase: a notification during or after stop queues nothing and never
// reads the dispatcher holder stop empties.
TEST_F(ShowcaseTest, StopOnAHostThreadWhileNotificationsArriveQueuesNothingAfterIt) {
  constexpr int kRounds = 40;
  constexpr int kWriters = 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    start();
    std::atomic<bool> stopped{false};
    std::atomic<int> writes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Keep writing for a while after stop returned.
        for (int i = 0, after = 0; i < 100000 && after < 50; ++i) {
          ItemValue v;
          v.type = ItemType::kInteger;
          v.integer = w * 100000 + i;
          std::string error;
          datapool->writeExternal(12, v, &error);
          ++writes;
          if (stopped.load()) ++after;
        }
      });
    }
    std::thread host([&] {
      while (writes.load() < 20 + round) std::this_thread::yield();
      showcase->stop();
      stopped = true;
    });
    while (!stopped.load()) dispatcher->runUntil(dispatcher->now());
    host.join();
    for (auto& w : writers) w.join();
    EXPECT_FALSE(dispatcher->isQueued(showcase->changeTask())) << "round " << round;
    EXPECT_FALSE(dispatcher->isQueued(showcase->tickTask())) << "round " << round;
    EXPECT_EQ(showcase->onDatapoolChanged(), vrx::kNoDispatcher);
    datapool->update();  // drop the writes no pass took
    shutDownRound();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
