// The viewer's session rules with the HTTP front real and the main task
// played by the test: what the page was told (202) is what the run gets.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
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
  int post(const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"X-Vrx-Token", token}});
    auto res = client.Post("/api/command", body, "application/json");
    return res ? res->status : -1;
  }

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

TEST_F(ViewerSessionTest, AFinishAloneEndsTheRunAtOnce) {
  ASSERT_EQ(post(R"({"do":"finish"})"), 202);
  std::uint64_t until = 0;
  std::vector<Stimulus> stimuli;
  EXPECT_FALSE(viewer.advance(0, 500, &until, &stimuli));
  EXPECT_TRUE(stimuli.empty());
}

}  // namespace
