#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vrx/host/EventFanout.h"

namespace {

using vrx::host::EventFanout;
using namespace std::chrono_literals;

TEST(EventFanoutTest, ClientsAreBoundedAndGetEveryMessageInOrder) {
  EventFanout fanout(2, 1000);
  const std::uint64_t a = fanout.join("hello-a;"), b = fanout.join("hello-b;");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(fanout.join("c"), 0u);  // full
  fanout.publish("1;");
  fanout.publish("2;");
  std::string out;
  ASSERT_TRUE(fanout.take(a, &out, 0ms));
  EXPECT_EQ(out, "hello-a;1;2;");
  ASSERT_TRUE(fanout.take(b, &out, 0ms));
  EXPECT_EQ(out, "hello-b;1;2;");
  ASSERT_TRUE(fanout.take(a, &out, 1ms));  // nothing new: a timeout, not an end
  EXPECT_EQ(out, "");
  fanout.leave(b);
  EXPECT_NE(fanout.join("c"), 0u);  // the slot is free again
  EXPECT_EQ(fanout.queuedBytes(), 1u);
}

TEST(EventFanoutTest, AClientThatDoesNotReadIsDroppedAndTheOthersGoOn) {
  EventFanout fanout(4, 100);
  const std::uint64_t slow = fanout.join(""), fast = fanout.join("");
  std::string out;
  for (int i = 0; i < 50; ++i) {
    fanout.publish("0123456789");  // 10 bytes
    ASSERT_TRUE(fanout.take(fast, &out, 0ms)) << i;
    EXPECT_EQ(out, "0123456789");
    EXPECT_LE(fanout.queuedBytes(), 100u);
  }
  EXPECT_FALSE(fanout.take(slow, &out, 0ms));  // its stream ends
  EXPECT_EQ(fanout.dropped(), 1u);
  EXPECT_EQ(fanout.clients(), 1u);
  EXPECT_NE(fanout.join(""), 0u);  // a dropped client holds no slot
  fanout.leave(slow);
  const std::uint64_t big = fanout.join(std::string(101, 'x'));  // the first message is kept whatever its size
  ASSERT_NE(big, 0u);
  ASSERT_TRUE(fanout.take(big, &out, 0ms));
  EXPECT_EQ(out.size(), 101u);
  // A starting state over the bound is not what the bound counts: updates
  // published before the page's first read still reach it, after it.
  const std::uint64_t late = fanout.join(std::string(500, 's'));
  ASSERT_NE(late, 0u);
  fanout.publish("0123456789");
  fanout.publish("abcdefghij");
  ASSERT_TRUE(fanout.take(late, &out, 0ms));
  EXPECT_EQ(out, std::string(500, 's') + "0123456789abcdefghij");
  EXPECT_EQ(fanout.dropped(), 1u);
}

TEST(EventFanoutTest, CloseEndsWaitingStreamsAndRefusesNewOnes) {
  EventFanout fanout(4, 1000);
  const std::uint64_t a = fanout.join("");
  std::string out;
  ASSERT_TRUE(fanout.take(a, &out, 0ms));
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::string got;
    while (fanout.take(a, &got, 5s)) {
    }
    ended = true;
  });
  fanout.close();
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(fanout.join(""), 0u);
}

// One publisher, four readers on their own threads: nobody loses or
// reorders a message (the thread-sanitizer build checks the locking).
TEST(EventFanoutTest, ReadersOnOtherThreadsSeeThePublishedSequence) {
  EventFanout fanout(4, 1u << 20);
  constexpr int kMessages = 2000;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(fanout.join(""));
  std::vector<std::string> got(4);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::string out;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (got[i].size() < kMessages * 5 && std::chrono::steady_clock::now() < deadline &&
             fanout.take(ids[i], &out, 100ms))
        got[i] += out;
    });
  }
  for (int m = 0; m < kMessages; ++m) {
    char text[8];
    std::snprintf(text, sizeof text, "%04d;", m);
    fanout.publish(text);
  }
  for (std::thread& t : readers) t.join();
  std::string want;
  for (int m = 0; m < kMessages; ++m) {
    char text[8];
    std::snprintf(text, sizeof text, "%04d;", m);
    want += text;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want) << "reader " << i;
}

}  // namespace
