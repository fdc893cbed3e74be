// The host's event queue on its own: which listeners a send reaches, what
// removal matches, and listeners that change the registrations while an
// event is being delivered.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/host/HostEventQueue.h"
#include "vrx/utils/DelegateGen.h"

namespace {

using vrx::RefCountedPtr;
using vrx::eventsystem::global::Event;
using vrx::host::HostEventQueue;

// One listening object; what it does on delivery is set by the test.
struct Listener {
  std::string name;
  std::vector<std::string>* log = nullptr;
  std::function<void()> onDelivery;
  // The log line goes in before the hook runs, so when a hook sends another event, the outer
  // delivery still stands first in the log.
  void onEvent(RefCountedPtr<Event> event) {
    log->push_back(name + " " + HostEventQueue::describe(*event.raw()));
    if (onDelivery) onDelivery();
  }
};

class HostEventQueueTest : public vrx::test::CoreTest {
 protected:
  // Hands back a reference into the deque. Adding at the end of a deque leaves references to its
  // elements intact, so listeners made earlier, and the pointers registered for them, stay good
  // when another is made.
  Listener& make(const std::string& name) {
    listeners.push_back(Listener{name, &log, nullptr});
    return listeners.back();
  }
  bool listen(Listener& l, const char* group, const char* event) {
    // The listener's address serves twice: as the owner that removeListener later matches, and as
    // the object the delegate calls.
    return queue->addListener(2, group, event, &l, vrx::bind<&Listener::onEvent>(&l));
  }
  void send(const char* group, const char* event, std::vector<std::int32_t> ints = {}) {
    // A failed ASSERT in a helper leaves only the helper, so the test goes on after a refused send
    // and its later log checks run too.
    ASSERT_TRUE(queue->sendEvent(queue->makeEvent(group, event, ints), 0));
  }
  void SetUp() override {
    CoreTest::SetUp();
    queue = RefCountedPtr<HostEventQueue>(new HostEventQueue);
  }
  void TearDown() override {
    queue.reset();
    CoreTest::TearDown();
  }

  RefCountedPtr<HostEventQueue> queue;
  std::vector<std::string> log;
  std::deque<Listener> listeners;  // stable addresses
};

TEST_F(HostEventQueueTest, ASendReachesTheListenersOfItsGroupAndEventInRegistrationOrder) {
  Listener& a = make("a");
  Listener& b = make("b");
  Listener& c = make("c");
  ASSERT_TRUE(listen(a, "g", "e"));
  ASSERT_TRUE(listen(b, "g", "other"));
  ASSERT_TRUE(listen(c, "g", "e"));
  ASSERT_TRUE(listen(b, "h", "e"));
  std::vector<std::string> observed;
  // The observer captures a local by reference, so it must not be called once this test body has
  // ended; the fixture's queue lives until TearDown.
  queue->setSendObserver([&](const Event& e) { observed.push_back(HostEventQueue::describe(e)); });
  send("g", "e", {1, -2});
  send("h", "e");
  send("g", "nobody");
  // b is registered for g/other and h/e, so sharing only the group with g/e, or only the event,
  // brings it nothing from the first send.
  EXPECT_EQ(log, (std::vector<std::string>{"a g/e [1, -2]", "c g/e [1, -2]", "b h/e []"}));
  // The observer sees g/nobody as well: a send without a listener still succeeds and is still
  // observed.
  EXPECT_EQ(observed, (std::vector<std::string>{"g/e [1, -2]", "h/e []", "g/nobody []"}));
  EXPECT_FALSE(queue->sendEvent(RefCountedPtr<Event>(), 0));
  EXPECT_FALSE(queue->addListener(2, "g", "e", &a, vrx::Delegate<void(RefCountedPtr<Event>)>()));
}

TEST_F(HostEventQueueTest, RemovalMatchesOwnerGroupAndEvent) {
  Listener& a = make("a");
  Listener& b = make("b");
  ASSERT_TRUE(listen(a, "g", "e"));
  ASSERT_TRUE(listen(a, "g", "f"));
  ASSERT_TRUE(listen(b, "g", "e"));
  ASSERT_TRUE(listen(a, "g", "e"));  // a duplicate: one removal ends both
  struct Case {
    const void* owner;
    const char* group;
    const char* event;
    bool removed;
  } cases[] = {
      {&b, "g", "f", false},  // b never listened to f
      {&a, "h", "e", false},  // other group
      {&a, "g", "e", true},
      {&a, "g", "e", false},  // already gone
  };
  // The rows run in order against one queue, so their order matters: the fourth expects false
  // because the third has already taken out both g/e registrations of a.
  for (const Case& c : cases)
    EXPECT_EQ(queue->removeListener(0, c.group, c.event, c.owner), c.removed)
        << (c.owner == &a ? "a " : "b ") << c.group << "/" << c.event;
  send("g", "e");
  send("g", "f");
  EXPECT_EQ(log, (std::vector<std::string>{"b g/e []", "a g/f []"}));
  // Four registrations less the duplicate pair leave a on g/f and b on g/e.
  EXPECT_EQ(queue->listenerCount(), 2u);
}

TEST_F(HostEventQueueTest, ListenersChangingTheRegistrationsDuringDelivery) {
  Listener& a = make("a");
  Listener& b = make("b");
  Listener& c = make("c");
  Listener& late = make("late");
  ASSERT_TRUE(listen(a, "g", "e"));
  ASSERT_TRUE(listen(b, "g", "e"));
  ASSERT_TRUE(listen(c, "g", "e"));
  // a removes itself and adds `late`; b removes c before c's turn.
  a.onDelivery = [&] {
    // a takes its own registration out while its delegate is still running, so the delivery must
    // not depend on that entry staying in place.
    queue->removeListener(0, "g", "e", &a);
    listen(late, "g", "e");
  };
  b.onDelivery = [&] { queue->removeListener(0, "g", "e", &c); };
  send("g", "e", {1});
  // The change takes effect at once for removal but not for adding: c is skipped though it was
  // registered when the send began, and `late` has to wait for the next send.
  EXPECT_EQ(log, (std::vector<std::string>{"a g/e [1]", "b g/e [1]"}));
  log.clear();
  b.onDelivery = nullptr;
  send("g", "e", {2});
  EXPECT_EQ(log, (std::vector<std::string>{"b g/e [2]", "late g/e [2]"}));
}

TEST_F(HostEventQueueTest, AListenerMaySendWhileItIsBeingDelivered) {
  Listener& a = make("a");
  Listener& b = make("b");
  ASSERT_TRUE(listen(a, "g", "e"));
  ASSERT_TRUE(listen(b, "g", "reply"));
  // This send starts inside the delivery of g/e, so sendEvent is entered a second time before the
  // first call has returned.
  a.onDelivery = [&] { send("g", "reply", {7}); };
  send("g", "e", {1});
  EXPECT_EQ(log, (std::vector<std::string>{"a g/e [1]", "b g/reply [7]"}));
  queue->signal();
  queue->signal();
  EXPECT_EQ(queue->signals(), 2u);
  queue->discardListeners();
  send("g", "e");
  // With the listeners discarded the send is still accepted, but the log stays at the two lines
  // from before.
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
