/*
 * Drives a VirtualDispatcher by hand: tasks are posted with delays, and runUntil moves a virtual
 * clock to a chosen time, running what falls due on the way. Tasks record the clock as they run,
 * so order and timing can be compared exactly without real waiting. Only the last test uses
 * threads, to check sync against a task still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/host/VirtualDispatcher.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace {

using vrx::RefCountedPtr;
using vrx::host::VirtualDispatcher;

// Logs its name and the virtual time at each run. It holds plain pointers, so the log and the
// dispatcher must outlive its last run.
struct Task : vrx::osal::MainTask {
  Task(std::string name, std::vector<std::string>* log, VirtualDispatcher* d) : m_name(std::move(name)), m_log(log), m_d(d) {}
  void execute() override {
    m_log->push_back(m_name + "@" + std::to_string(m_d->now()));
    if (repost > 0) {
      --repost;
      // Posting from inside execute works only if the dispatcher has already taken the running
      // task off its queue; otherwise this would count as already queued.
      m_d->postDelayed(this, 500, 16);
    }
  }
  void cancel() override {}
  std::string m_name;
  std::vector<std::string>* m_log;
  VirtualDispatcher* m_d;
  int repost = 0;
};

class VirtualDispatcherTest : public vrx::test::CoreTest {
 protected:
  RefCountedPtr<VirtualDispatcher> d{new VirtualDispatcher};
  std::vector<std::string> log;
};

TEST_F(VirtualDispatcherTest, RunsInDueOrderTiesInPostingOrder) {
  Task a("a", &log, d.raw()), b("b", &log, d.raw()), c("c", &log, d.raw()), e("e", &log, d.raw());
  EXPECT_EQ(d->postDelayed(&a, 300, 16), VirtualDispatcher::kQueued);
  d->postDelayed(&b, 100, 16);
  d->post(&c, 16);
  d->postDelayed(&e, 100, 16);
  // The clock goes on to 250 although the last task ran at 100; the one due at 300 stays queued
  // for the next call.
  d->runUntil(250);
  EXPECT_EQ(log, (std::vector<std::string>{"c@0", "b@100", "e@100"}));
  EXPECT_EQ(d->now(), 250u);
  d->runUntil(1000);
  EXPECT_EQ(log.back(), "a@300");
}

// Ties go by posting order, never by where the tasks live: the same four
// tasks posted in several orders run in each order.
TEST_F(VirtualDispatcherTest, TiesRunInPostingOrderWhateverTheTasksAddresses) {
  std::vector<Task> tasks;
  tasks.reserve(4);  // ascending addresses
  for (const char* name : {"0", "1", "2", "3"}) tasks.emplace_back(name, &log, d.raw());
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 0, 2}};
  for (const std::vector<int>& order : orders) {
    log.clear();
    std::vector<std::string> expected;
    for (int i : order) {
      d->postDelayed(&tasks[i], 100, 16);
      // The clock is not reset between rounds: the first order runs at 100, the second at 200, so
      // the expected time is taken from now.
      expected.push_back(tasks[i].m_name + "@" + std::to_string(d->now() + 100));
    }
    d->runUntil(d->now() + 100);
    EXPECT_EQ(log, expected);
  }
}

// A task that posts itself with no delay, forever: past the bound nothing
// more runs, the clock stays at the time that stood still, and the task is
// named.
struct Reposting : vrx::osal::MainTask {
  explicit Reposting(VirtualDispatcher* d) : m_d(d) {}
  void execute() override {
    ++runs;
    m_d->post(this, 16);
  }
  void cancel() override {}
  VirtualDispatcher* m_d;
  std::uint64_t runs = 0;
};

TEST_F(VirtualDispatcherTest, AClockThatStandsStillIsCaughtAtItsBound) {
  Reposting forever(d.raw());
  d->postDelayed(&forever, 10, 16);
  d->runUntil(9);
  EXPECT_EQ(d->stalled(), nullptr);
  d->runUntil(500);
  EXPECT_EQ(forever.runs, VirtualDispatcher::kMaxTasksAtOneTime);
  EXPECT_EQ(d->stalled(), &forever);
  // Time stays at 10, not 500, because the task due then never let the clock move on.
  EXPECT_EQ(d->now(), 10u);
  // A stall is lasting: asking for a later time must not give the task another round of runs.
  d->runUntil(1000);
  EXPECT_EQ(forever.runs, VirtualDispatcher::kMaxTasksAtOneTime);
  // The last run queued the task again, and it is destroyed before the fixture's dispatcher, so
  // the queue must let go of it first.
  d->discardAll();
}

TEST_F(VirtualDispatcherTest, ATaskIsQueuedOnceAndCanBeRemoved) {
  Task a("a", &log, d.raw());
  EXPECT_EQ(d->post(&a, 16), VirtualDispatcher::kQueued);
  EXPECT_EQ(d->postDelayed(&a, 50, 16), VirtualDispatcher::kAlreadyQueued);  // keeps its due time
  EXPECT_EQ(d->queued(), 1u);
  d->runUntil(0);
  // Had the second post replaced the first, the task would be due at 50 and this log would be
  // empty.
  EXPECT_EQ(log, (std::vector<std::string>{"a@0"}));
  EXPECT_EQ(d->post(nullptr, 16), VirtualDispatcher::kRefused);
  d->postDelayed(&a, 10, 16);
  EXPECT_TRUE(d->remove(&a));
  EXPECT_FALSE(d->remove(&a));
  d->runUntil(100);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(VirtualDispatcherTest, SelfRepostingTaskKeepsItsPeriod) {
  Task tick("tick", &log, d.raw());
  tick.repost = 3;
  d->postDelayed(&tick, 500, 16);
  d->runUntil(5000);
  // One posted run plus three reposts make four. Each repost counts from the task's own due time,
  // not from the 5000 being run to.
  EXPECT_EQ(log, (std::vector<std::string>{"tick@500", "tick@1000", "tick@1500", "tick@2000"}));
}

TEST_F(VirtualDispatcherTest, SyncFromAnotherThreadWaitsForTheRunningTask) {
  std::atomic<bool> inside{false}, release{false}, finished{false};
  struct Blocking : vrx::osal::MainTask {
    std::atomic<bool>* inside;
    std::atomic<bool>* release;
    std::atomic<bool>* finished;
    void execute() override {
      inside->store(true);
      while (!release->load()) std::this_thread::yield();
      finished->store(true);
    }
    void cancel() override {}
  } task;
  // A local struct cannot use the test's local variables directly, so it gets pointers to the
  // flags.
  task.inside = &inside;
  task.release = &release;
  task.finished = &finished;
  d->post(&task, 16);
  std::thread main([&] {
    d->setMainThread(std::this_thread::get_id());
    d->runUntil(0);
  });
  while (!inside.load()) std::this_thread::yield();
  // Started only once the task is known to be inside execute, so there is a running task to wait
  // for.
  std::thread other([&] {
    d->sync();
    EXPECT_TRUE(finished.load());
  });
  // This may come before the other thread reaches sync. The check holds either way, since the task
  // sets finished before it returns.
  release.store(true);
  other.join();
  main.join();
  d->sync();  // no task running: returns at once
}

}  // namespace
