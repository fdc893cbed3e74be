// The viewer's session rules with the HTTP front real and the main task
// played by the test: what the page was told (202) is what the run gets.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/Viewer.h"

namespace {

using vrx::host::LiveSession;
using vrx::host::Stimulus;
using vrx::host::Viewer;

class ViewerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(viewer.listen(&error)) << error;
    const std::string url = viewer.url();
    const std::size_t colon = url.rfind(':');
    port = std::stoi(url.substr(colon + 1));
    token = url.substr(url.find("token=") + 6);
    LiveSession::Model model;
    vrx::host::ItemDefinition item;
    item.id = 12;
    item.value.type = vrx::datapool::ItemType::kInteger;
    model.items = {item};
    model.values = {"5"};
    model.hasDatapool = true;
    viewer.started(model);
  }
  int post(const std::string& body, std::string* answer = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"X-Vrx-Token", token}});
    auto res = client.Post("/api/command", body, "application/json");
    if (res && answer != nullptr) *answer = res->body;
    return res ? res->status : -1;
  }

  // Before the viewer, whose virtual clock starts when it is made: wall time
  // from here is at least the time that clock has run.
  const std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
  Viewer viewer{vrx::host::ViewerOptions()};
  int port = 0;
  std::string token;
};

// Stimuli queued before a finish, taken by the main task in one batch with
// it, are still applied; a stimulus after the finish is refused, not lost.
TEST_F(ViewerSessionTest, StimuliQueuedBeforeAFinishAreAppliedAndLaterOnesRefused) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(post("{\"do\":\"set\",\"item\":12,\"value\":\"" + std::to_string(i) + "\"}"), 202);
  ASSERT_EQ(post(R"({"do":"finish"})"), 202);
  EXPECT_EQ(post(R"({"do":"set","item":12,"value":"99"})"), 409);

  std::uint64_t until = 0;
  std::vector<Stimulus> stimuli;
  ASSERT_TRUE(viewer.advance(0, UINT64_MAX, &until, &stimuli)) << "the batch with the finish was dropped";
  EXPECT_EQ(until, 1u);
  ASSERT_EQ(stimuli.size(), 20u);
  for (std::size_t i = 0; i < stimuli.size(); ++i) {
    EXPECT_EQ(stimuli[i].time, 1u);
    EXPECT_EQ(stimuli[i].value.integer, static_cast<std::int32_t>(i));
  }
  std::vector<Stimulus> after;
  EXPECT_FALSE(viewer.advance(1, UINT64_MAX, &until, &after));  // now the run ends
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(post(R"({"do":"set","item":12,"value":"100"})"), 409);
}

// Commands flooding in at speed 1 are applied at the pace of the clock:
// the virtual time never runs ahead of the wall time (it may lag behind on
// a loaded machine).
TEST_F(ViewerSessionTest, AFloodOfCommandsDoesNotRunTheModelAhead) {
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> flood;
  for (int f = 0; f < 4; ++f) {
    flood.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_default_headers({{"X-Vrx-Token", token}});
      for (int i = 0; i < 20000 && !done.load(); ++i) {
        auto res = client.Post("/api/command", "{\"do\":\"set\",\"item\":12,\"value\":\"" + std::to_string(i) + "\"}",
                               "application/json");
        if (res && res->status == 202) ++accepted;
      }
    });
  }
  std::uint64_t now = 0;
  std::size_t applied = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    std::uint64_t until = now;
    std::vector<Stimulus> stimuli;
    ASSERT_TRUE(viewer.advance(now, now + 1, &until, &stimuli));  // a task due every ms
    for (const Stimulus& s : stimuli) EXPECT_EQ(s.time, now + 1);
    applied += stimuli.size();
    now = until;
  }
  const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - born).count();
  done = true;
  for (std::thread& t : flood) t.join();
  EXPECT_GT(applied, 0u);
  EXPECT_LE(static_cast<double>(now), wallMs + 20) << applied << " stimuli of " << accepted.load();
}

// A step that would take the session past the longest duration a scenario
// may have is refused with the reason; one that ends at it is taken.
TEST_F(ViewerSessionTest, AStepPastTheLongestRecordingIsRefused) {
  viewer.finished(vrx::host::kMaxDuration - 10, "");  // as if the run had come this far
  std::string answer;
  EXPECT_EQ(post(R"({"do":"step","ms":11})", &answer), 409);
  EXPECT_EQ(answer, "step: past the longest recording, 31536000000 ms\n");
  EXPECT_EQ(post(R"({"do":"step","ms":10})"), 202);
}

TEST_F(ViewerSessionTest, AFinishAloneEndsTheRunAtOnce) {
  ASSERT_EQ(post(R"({"do":"finish"})"), 202);
  std::uint64_t until = 0;
  std::vector<Stimulus> stimuli;
  EXPECT_FALSE(viewer.advance(0, 500, &until, &stimuli));
  EXPECT_TRUE(stimuli.empty());
}

}  // namespace
