// Which task the dispatcher blames when virtual time stands still: the one
// that keeps posting, not an innocent task it makes run (another plugin's
// change task, posted by that plugin's handler while the looping task runs).
#include <gtest/gtest.h>

#include "support/CoreFixture.h"
#include "vrx/host/VirtualDispatcher.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace {

using vrx::host::VirtualDispatcher;

// Posts `others` (then itself, when `again`) with no delay each time it runs.
struct Poster : vrx::osal::MainTask {
  Poster(VirtualDispatcher* d, vrx::osal::MainTask* other, bool again) : m_d(d), m_other(other), m_again(again) {}
  void execute() override {
    if (m_other != nullptr) m_d->post(m_other, 16);
    if (m_again) m_d->post(this, 16);
  }
  void cancel() override {}
  VirtualDispatcher* m_d;
  vrx::osal::MainTask* m_other;
  bool m_again;
};

class StallBlameTest : public vrx::test::CoreTest {};

TEST_F(StallBlameTest, TheTaskThatKeepsPostingIsBlamed) {
  vrx::RefCountedPtr<VirtualDispatcher> d(new VirtualDispatcher);
  Poster innocent(d.raw(), nullptr, false);   // posts nothing: another plugin's change task
  Poster looping(d.raw(), &innocent, true);  // makes `innocent` run, and itself again
  // From outside a task (a scenario stimulus): the innocent one is next.
  d->post(&innocent, 16);
  d->post(&looping, 16);
  d->runUntil(10);
  ASSERT_NE(d->stalled(), nullptr);
  EXPECT_EQ(d->stalled(), &looping) << "the innocent task was blamed";
  EXPECT_EQ(d->now(), 0u);

  // A task that re-posts itself alone is still its own culprit.
  vrx::RefCountedPtr<VirtualDispatcher> alone(new VirtualDispatcher);
  Poster self(alone.raw(), nullptr, true);
  alone->post(&self, 16);
  alone->runUntil(10);
  EXPECT_EQ(alone->stalled(), &self);
}

}  // namespace
