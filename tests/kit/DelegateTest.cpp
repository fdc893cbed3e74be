/*
 * Checks that a delegate calls a bound member function on its object, and that a cleared one or
 * one with a null context refuses the call. Target counts the calls it gets, which tells a call
 * made from a call refused. DelegateTask runs such a delegate as a main task.
 */
#include <gtest/gtest.h>

#include "support/CoreFixture.h"
#include "vrx/utils/DelegateGen.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace {

using vrx::Delegate;
using vrx::DelegateTask;
using vrx::RefCountedPtr;
using vrx::test::AssertReport;

struct Counted : vrx::InterfaceBase {};

struct Target {
  int calls = 0;
  int seenCount = 0;
  int returnsSeven() {
    ++calls;
    return 7;
  }
  void tick() { ++calls; }
  void listen(RefCountedPtr<Counted> event) {
    ++calls;
    // Read during the call, because the by-value argument gives its reference back on return.
    seenCount = event->m_counter.value();
  }
};

class DelegateTest : public vrx::test::CoreTest {};

TEST_F(DelegateTest, BoundDelegateCallsMemberOnObject) {
  Target target;
  Delegate<int()> d = vrx::bind<&Target::returnsSeven>(&target);
  EXPECT_TRUE(d.isSet());
  EXPECT_EQ(d.context, &target);
  EXPECT_EQ(d.invoke(), 7);
  Delegate<int()> copy = d;
  EXPECT_EQ(copy.invoke(), 7);
  EXPECT_EQ(target.calls, 2);
}

TEST_F(DelegateTest, ClearedDelegateIsNotSetAndTaskIgnoresIt) {
  Target target;
  Delegate<void()> d = vrx::bind<&Target::tick>(&target);
  d.clear();
  EXPECT_FALSE(d.isSet());
  EXPECT_EQ(d.context, nullptr);
  // A new task has no delegates, so execute and cancel do nothing and report nothing.
  DelegateTask task;
  task.execute();
  task.cancel();
  EXPECT_EQ(task.id(), 0xFFFF);
  EXPECT_EQ(target.calls, 0);
  EXPECT_TRUE(m_recorder.reports().empty());
}

TEST_F(DelegateTest, TaskRunsItsExecuteDelegate) {
  Target target;
  DelegateTask task;
  task.setExecuteDelegate(vrx::bind<&Target::tick>(&target));
  // Calling through the base reference shows that the task overrides the interface's virtual
  // methods.
  vrx::osal::MainTask& asTask = task;
  asTask.execute();
  asTask.execute();
  asTask.cancel();  // no cancel delegate: nothing
  EXPECT_EQ(target.calls, 2);
}

TEST_F(DelegateTest, MisuseReportsAndDoesNotCall) {
  Delegate<int()> cleared;
  EXPECT_EQ(cleared.invoke(), 0);
  Target target;
  // Binding first leaves the function set, so the call passes the function check and stops at the
  // context check. Either refusal returns 0, the zero value of int.
  Delegate<int()> nullContext = vrx::bind<&Target::returnsSeven>(&target);
  nullContext.context = nullptr;
  EXPECT_EQ(nullContext.invoke(), 0);
  EXPECT_EQ(target.calls, 0);
  const auto& reports = takeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (AssertReport{"function", "vrx/utils/DelegateGen.h", 71}));
  EXPECT_EQ(reports[1], (AssertReport{"context_ != NULL", "vrx/utils/DelegateGen.h", 96}));
}

TEST_F(DelegateTest, ListenerCallHoldsOneExtraReferenceAndLeavesCountAsBefore) {
  Target target;
  Delegate<void(RefCountedPtr<Counted>)> d = vrx::bind<&Target::listen>(&target);
  RefCountedPtr<Counted> event(new Counted);
  ASSERT_EQ(event->m_counter.value(), 1);
  d.invoke(event);
  EXPECT_EQ(target.calls, 1);
  EXPECT_EQ(target.seenCount, 2);  // the caller's and the member's, no copies in between
  EXPECT_EQ(event->m_counter.value(), 1);
}

}  // namespace
