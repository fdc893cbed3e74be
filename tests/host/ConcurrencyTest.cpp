// Change notifications from several host threads while the main task runs
// change passes: the passes, and every datapool access, stay on the main task.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Relay.h"
#include "support/CoreFixture.h"
#include "support/FakeContext.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostFactoryContext.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/VirtualDispatcher.h"

namespace {

using vrx::RefCountedPtr;

class ConcurrencyTest : public vrx::test::CoreTest {};

TEST_F(ConcurrencyTest, NotificationsFromHostThreadsRunPassesOnlyOnTheMainTask) {
  RefCountedPtr<vrx::test::FakeContext> context(new vrx::test::FakeContext);
  RefCountedPtr<vrx::host::HostDatapool> datapool(new vrx::host::HostDatapool);
  RefCountedPtr<vrx::host::VirtualDispatcher> dispatcher(new vrx::host::VirtualDispatcher);
  std::string error;
  ASSERT_TRUE(datapool->loadContent("c.dp", "0 int 0\n1 int 0\n2 intlist\n3 intlist\n", &error));

  std::mutex misuseMutex;
  std::vector<std::string> misuse;
  datapool->checkMainTask(std::this_thread::get_id(), [&](const std::string& report) {
    std::lock_guard<std::mutex> lock(misuseMutex);
    misuse.push_back(report);
  });
  std::atomic<int> passes{0};
  std::atomic<bool> offMain{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  datapool->setCommitObserver([&](const std::vector<vrx::datapool::ItemId>&) {
    ++passes;
    if (std::this_thread::get_id() != mainThread) offMain = true;
  });

  RefCountedPtr<relay::RelayRunnable> relay(new relay::RelayRunnable(
      RefCountedPtr<vrx::FactoryContext>(context), RefCountedPtr<vrx::osal::MainTaskDispatcher>(dispatcher),
      RefCountedPtr<vrx::datapool::Datapool>(datapool)));
  datapool->registerChangeHandler(vrx::bind<&relay::RelayRunnable::onDatapoolChanged>(relay.raw()));

  constexpr int kThreads = 4;
  constexpr int kWrites = 300;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        vrx::host::ItemValue v;
        v.type = (i % 2) ? vrx::datapool::ItemType::kInteger : vrx::datapool::ItemType::kIntegerList;
        v.integer = t * 1000 + i;
        v.integers = {t + 1, i + 1};
        std::string why;
        ASSERT_TRUE(datapool->writeExternal((i % 2) ? 0 : 3, v, &why)) << why;
      }
      ++done;
    });
  }
  while (done.load() < kThreads) dispatcher->runUntil(0);
  for (auto& t : threads) t.join();
  dispatcher->runUntil(0);

  EXPECT_TRUE(misuse.empty()) << misuse.front();
  EXPECT_FALSE(offMain.load());
  EXPECT_GE(passes.load(), 1);
  RefCountedPtr<vrx::datapool::DatapoolValue> source(datapool->getItem(vrx::datapool::ItemType::kInteger, 0));
  RefCountedPtr<vrx::datapool::DatapoolValue> mirror(datapool->getItem(vrx::datapool::ItemType::kInteger, 1));
  EXPECT_EQ(mirror->value(), source->value());  // the last pass saw the last write
}

TEST_F(ConcurrencyTest, AccessFromAnotherThreadIsReportedNamingServiceOperationAndThread) {
  RefCountedPtr<vrx::host::HostDatapool> datapool(new vrx::host::HostDatapool);
  std::vector<std::string> misuse;
  datapool->checkMainTask(std::this_thread::get_id(), [&](const std::string& r) { misuse.push_back(r); });
  std::thread([&] { datapool->getItem(vrx::datapool::ItemType::kAny, 1); }).join();
  ASSERT_EQ(misuse.size(), 1u);
  EXPECT_NE(misuse[0].find("datapool: Datapool::getItem called on thread "), std::string::npos) << misuse[0];
  EXPECT_NE(misuse[0].find("not on the main task"), std::string::npos);
}

// The host's shutdown while host threads keep writing: once the change
// handlers are discarded no handler call may still be running, or its post
// lands after the queued tasks were discarded and the dispatcher holds a
// task of a released runnable.
TEST_F(ConcurrencyTest, ShutdownWhileHostThreadsWriteLeavesNoTaskOfTheReleasedRunnable) {
  constexpr int kRounds = 100;
  constexpr int kWriters = 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    RefCountedPtr<vrx::test::FakeContext> context(new vrx::test::FakeContext);
    RefCountedPtr<vrx::host::HostDatapool> datapool(new vrx::host::HostDatapool);
    RefCountedPtr<vrx::host::VirtualDispatcher> dispatcher(new vrx::host::VirtualDispatcher);
    std::string error;
    ASSERT_TRUE(datapool->loadContent("c.dp", "0 int 0\n1 int 0\n2 intlist\n3 intlist\n", &error));
    RefCountedPtr<relay::RelayRunnable> relay(new relay::RelayRunnable(
        RefCountedPtr<vrx::FactoryContext>(context), RefCountedPtr<vrx::osal::MainTaskDispatcher>(dispatcher),
        RefCountedPtr<vrx::datapool::Datapool>(datapool)));
    datapool->registerChangeHandler(vrx::bind<&relay::RelayRunnable::onDatapoolChanged>(relay.raw()));

    std::atomic<int> writes{0};
    std::atomic<bool> shutDown{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0, after = 0; i < 100000 && after < 20; ++i) {
          vrx::host::ItemValue v;
          v.type = vrx::datapool::ItemType::kInteger;
          v.integer = w * 100000 + i;
          std::string why;
          datapool->writeExternal(0, v, &why);
          ++writes;
          if (shutDown.load()) ++after;
        }
      });
    }
    while (writes.load() < 10 + round % 50) dispatcher->runUntil(0);
    relay->stop();
    datapool->discardChangeHandlers();
    dispatcher->discardAll();
    relay.reset();
    shutDown = true;
    for (auto& w : writers) w.join();
    ASSERT_EQ(dispatcher->queued(), 0u) << "round " << round << ": a task of the released runnable is queued";
    datapool->update();
  }
}

// Outside writes on host threads while the main task replaces the items
// (loads, with identifiers that need the hash index, then the shutdown's
// clear): a writer sees the old items or the new ones, never freed memory.
TEST_F(ConcurrencyTest, OutsideWritesWhileLoadsReplaceAndShutdownClearsTheItems) {
  RefCountedPtr<vrx::host::HostDatapool> datapool(new vrx::host::HostDatapool);
  std::string error;
  const std::string items[] = {"5 int 0\n70 int 0\n900 intlist\n", "5 int 1\n71 int 0\n900 int 0\n"};
  ASSERT_TRUE(datapool->loadContent("c.dp", items[0], &error)) << error;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, accepted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        vrx::host::ItemValue v;
        v.type = vrx::datapool::ItemType::kInteger;
        v.integer = i;
        std::string why;
        if (datapool->writeExternal(i % 2 ? 5 : (w ? 70 : 900), v, &why)) ++accepted;
        ++writes;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
    ASSERT_TRUE(datapool->loadContent("c.dp", items[round % 2], &error)) << error;
    datapool->update();
  }
  while (writes.load() < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  datapool->clearItems();
  const int before = accepted.load();
  for (int i = 0; i < 100 && writes.load() < 200000; ++i) std::this_thread::yield();
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_GT(before, 0);
  // Once cleared, no write is accepted: there is no item left to write.
  vrx::host::ItemValue v;
  v.type = vrx::datapool::ItemType::kInteger;
  EXPECT_FALSE(datapool->writeExternal(5, v, &error));
  EXPECT_EQ(error, "item 5 does not exist");
}

// The resolution observer set while another thread resolves.
TEST_F(ConcurrencyTest, TheFactoryContextObserverCanBeSetWhileOthersResolve) {
  vrx::Catalog catalog;
  RefCountedPtr<vrx::host::HostFactoryContext> context(new vrx::host::HostFactoryContext(&catalog));
  std::atomic<int> seen{0};
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Resolves until told to stop (bounded by the deadline), so that it still
  // runs when the last observer is set.
  std::thread resolver([&] {
    while (!stop.load() && std::chrono::steady_clock::now() < deadline)
      context->resolveInterface("nobody::Here", RefCountedPtr<vrx::FactoryContext>(context), true);
  });
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
    context->setObserver([&](const char*, const char* source, vrx::InterfaceBase*, vrx::FactoryFunction) {
      if (std::string(source) == "none") ++seen;
    });
    context->setObserver(nullptr);
  }
  context->setObserver([&](const char*, const char*, vrx::InterfaceBase*, vrx::FactoryFunction) { ++seen; });
  while (seen.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  resolver.join();
  EXPECT_GT(seen.load(), 0);
  context->setObserver(nullptr);
}

// A run's stray-thread check compares the threads at its end with the count
// taken at its start, the first count of its process; that one must hold no
// thread already joined (the thread sanitizer's build starts a thread of
// the sanitizer's own there by joining one, which the kernel may list for a
// moment after the join). Each fresh process makes its first count and
// then watches a little while whether the count drops below it. (Run alone,
// as ctest runs each test, the test's own process has made no count yet, so
// neither has any process it forks.)
TEST(ThreadCountTest, TheFirstCountOfAProcessHoldsNoThreadAlreadyJoined) {
  // The moment is short: many processes, bounded in count and time (a
  // process of the sanitizer's build takes some 20 ms).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int processes = 0, dropped = 0;
  for (; processes < 2000 && std::chrono::steady_clock::now() < deadline; ++processes) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::size_t first = vrx::host::processThreads();
      bool drop = false;
      for (int look = 0; look < 20 && !drop; ++look) drop = vrx::host::processThreads() < first;
      _exit(drop ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "process " << processes;
    dropped += WEXITSTATUS(status) != 0;
  }
  EXPECT_EQ(dropped, 0) << "of " << processes << " processes, the first count held a thread that was gone right after";
}

}  // namespace
