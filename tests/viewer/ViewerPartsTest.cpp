// The viewer's parts alone: who may pass, how late is counted, and what a
// page is told and starts from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <cstdio>

#include "vrx/host/EventFanout.h"
#include "vrx/host/LatenessStats.h"
#include "vrx/host/PngFile.h"
#include "vrx/host/ViewerAccess.h"
#include "vrx/host/ViewerState.h"

namespace {

using namespace std::chrono_literals;
using vrx::host::ViewerAccess;

TEST(ViewerAccessTest, HostOriginAndTokenDecide) {
  ViewerAccess access("127.0.0.1", "0123456789abcdef");
  access.setPort(8080);
  EXPECT_EQ(access.url(), "http://127.0.0.1:8080/?token=0123456789abcdef");
  struct Case {
    const char* host;
    const char* origin;
    const char* token;
    const char* refusal;  // "" when it passes
  } cases[] = {
      {"127.0.0.1:8080", "", "0123456789abcdef", ""},
      {"localhost:8080", "http://localhost:8080", "0123456789abcdef", ""},
      {"[::1]:8080", "http://127.0.0.1:8080", "0123456789abcdef", ""},
      {"127.0.0.1:8081", "", "0123456789abcdef", "forbidden: Host '127.0.0.1:8081' is not the served address"},
      {"evil.example:8080", "", "0123456789abcdef", "forbidden: Host 'evil.example:8080'"},
      {"127.0.0.1:8080", "null", "0123456789abcdef", "forbidden: Origin 'null' is not the served page"},
      {"127.0.0.1:8080", "https://127.0.0.1:8080", "0123456789abcdef", "forbidden: Origin"},
      {"127.0.0.1:8080", "http://evil.example", "0123456789abcdef", "forbidden: Origin"},
      {"127.0.0.1:8080", "", "", "forbidden: no session token"},
      {"127.0.0.1:8080", "", "0123456789abcde", "forbidden: wrong session token"},
      {"127.0.0.1:8080", "", "0123456789abcdef0", "forbidden: wrong session token"},
      {"127.0.0.1:8080", "", "0123456789abcdeF", "forbidden: wrong session token"},
  };
  for (const Case& c : cases) {
    const std::string why = access.refusal(c.host, c.origin, c.token);
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, "") << c.host << " " << c.origin << " " << c.token;
    } else {
      EXPECT_EQ(why.rfind(c.refusal, 0), 0u) << c.host << " " << c.origin << " " << c.token << ": " << why;
    }
  }
  ViewerAccess other("0.0.0.0");
  other.setPort(1);
  EXPECT_EQ(other.token().size(), 64u);  // 256 bits in hexadecimal
  EXPECT_NE(other.token(), ViewerAccess("0.0.0.0").token());
  EXPECT_EQ(other.refusal("127.0.0.1:1", "", other.token()), "forbidden: Host '127.0.0.1:1' is not the served address");
  EXPECT_EQ(other.refusal("0.0.0.0:1", "", other.token()), "");
}

TEST(ViewerAccessTest, TheTokenComesFromTheParameterTheHeaderOrThisServersCookie) {
  ViewerAccess access("127.0.0.1", "t");
  access.setPort(8080);
  EXPECT_EQ(access.cookieName(), "vrx_token_8080");
  EXPECT_EQ(access.requestToken("p", "h", "vrx_token_8080=c"), "p");
  EXPECT_EQ(access.requestToken("", "h", "vrx_token_8080=c"), "h");
  EXPECT_EQ(access.requestToken("", "", "a=1; vrx_token_8080=c; b=2"), "c");
  EXPECT_EQ(access.requestToken("", "", "vrx_token_8081=c"), "");  // another port's server
  EXPECT_EQ(access.requestToken("", "", "vrx_token=c"), "");
  EXPECT_EQ(access.requestToken("", "", "other_vrx_token_8080=c"), "");
  EXPECT_EQ(access.requestToken("", "", ""), "");
}

// A server other machines reach answers to the names it is reached by,
// and to nothing else.
TEST(ViewerAccessTest, AServerForOtherMachinesAcceptsTheNamesItIsReachedBy) {
  ViewerAccess access("0.0.0.0", "t");
  access.setPort(8080);
  EXPECT_NE(access.refusal("192.168.1.7:8080", "", "t"), "");  // nothing told yet: only the bound address
  access.setHostNames({"127.0.0.1", "localhost", "[::1]", "192.168.1.7", "devbox"});
  for (const char* host : {"192.168.1.7:8080", "devbox:8080", "127.0.0.1:8080"})
    EXPECT_EQ(access.refusal(host, std::string("http://") + host, "t"), "") << host;
  for (const char* host : {"0.0.0.0:8080", "192.168.1.8:8080", "devbox:8081", "evil.example:8080"})
    EXPECT_NE(access.refusal(host, "", "t"), "") << host;
  EXPECT_NE(access.refusal("devbox:8080", "http://evil.example:8080", "t"), "");
}

TEST(LatenessStatsTest, QuantilesAreBucketEdgesAndTheLastBucketIsTheMaximum) {
  vrx::host::LatenessStats stats;
  EXPECT_EQ(stats.quantile(0.99), 0);
  for (int i = 0; i < 98; ++i) stats.add(0.05);  // first bucket
  stats.add(-3);                                  // early counts as on time
  stats.add(250);                                 // beyond the last edge
  EXPECT_EQ(stats.count(), 100u);
  EXPECT_DOUBLE_EQ(stats.quantile(0.5), 0.1);   // the upper edge of the first bucket
  EXPECT_DOUBLE_EQ(stats.quantile(0.99), 0.1);  // 99 of 100 are in it
  EXPECT_DOUBLE_EQ(stats.quantile(1.0), 250);
  EXPECT_DOUBLE_EQ(stats.max(), 250);
  vrx::host::LatenessStats one;
  one.add(1.25);  // the bucket [1.2, 1.3): its edge, capped by the maximum
  EXPECT_DOUBLE_EQ(one.quantile(0.5), 1.25);
  one.add(2.01);
  EXPECT_DOUBLE_EQ(one.quantile(0.5), 1.3);
}

TEST(ViewerStateTest, ANewPageStartsFromEverythingSoFarAndMissesNothingAfter) {
  vrx::host::EventFanout fanout(4, 1 << 20);
  vrx::host::ViewerState state(fanout);
  const std::uint64_t early = state.join();  // before the run started
  vrx::host::LiveSession::Model model;
  vrx::host::ItemDefinition item;
  item.id = 12;
  item.value.type = vrx::datapool::ItemType::kInteger;
  model.items = {item};
  model.values = {"5"};
  model.stages = {"Initialized"};
  state.started(model);
  state.setNow(100);
  state.traced("t=100 commit: 12=7", R"({"t":100,"kind":"commit","text":"commit: 12=7"})");
  state.values(100, {{12, "7"}});
  std::string text;
  EXPECT_FALSE(state.recording(true, &text));  // still running

  // Joined now: the hello holds the trace line and the value, and the
  // waiting updates went to the earlier page instead of repeating.
  const std::uint64_t late = state.join();
  std::string out;
  ASSERT_TRUE(fanout.take(late, &out, 0ms));
  ASSERT_EQ(out.rfind("data: ", 0), 0u);
  const nlohmann::json hello = nlohmann::json::parse(out.substr(6));
  EXPECT_EQ(hello["kind"], "hello");
  EXPECT_EQ(hello["t"], 100);
  EXPECT_EQ(hello["items"][0]["value"], "7");
  EXPECT_EQ(hello["trace"][0]["text"], "commit: 12=7");
  EXPECT_EQ(hello["stages"][0], "Initialized");
  ASSERT_TRUE(fanout.take(early, &out, 0ms));
  EXPECT_NE(out.find("\"kind\":\"reload\""), std::string::npos);
  EXPECT_NE(out.find("\"kind\":\"commit\""), std::string::npos);
  EXPECT_NE(out.find("\"kind\":\"values\""), std::string::npos);

  // Bytes that are not UTF-8 still make one valid message: a value, and a
  // changed plugin file's name (told from the watch thread, where a throw
  // would end the process).
  state.values(100, {{12, std::string("\xff\xfe")}});
  state.flush(0, true);
  ASSERT_TRUE(fanout.take(late, &out, 0ms));
  EXPECT_TRUE(nlohmann::json::accept(out.substr(6))) << out;
  EXPECT_NO_THROW(state.changed({"libbad\xff.so"}));
  state.flush(0, true);
  ASSERT_TRUE(fanout.take(late, &out, 0ms));
  ASSERT_EQ(out.rfind("data: ", 0), 0u);
  const nlohmann::json changed = nlohmann::json::parse(out.substr(6), nullptr, false);
  ASSERT_TRUE(changed.is_object()) << out;
  EXPECT_EQ(changed["kind"], "changed");
  EXPECT_EQ(changed["files"], nlohmann::json::array({"libbad\xef\xbf\xbd.so"}));  // U+FFFD for the byte

  state.finish(0, "");
  ASSERT_TRUE(state.recording(true, &text));
  EXPECT_EQ(text, "duration 100\n");  // no scenario given: one that lasts as long
  ASSERT_TRUE(state.recording(false, &text));
  EXPECT_EQ(text, "t=100 commit: 12=7\n");
}

// However long a value or a trace line, what a page is sent is bounded: a
// value is cut (at a space, not inside a number) and carries its length, a
// line keeps its time and kind, and the trace a new page starts with is
// bounded in bytes.
TEST(ViewerStateTest, WhatAPageIsShownIsBoundedWhateverTheModelDoes) {
  vrx::host::EventFanout fanout(4, 64u << 20);
  vrx::host::ViewerState state(fanout);
  vrx::host::LiveSession::Model model;
  vrx::host::ItemDefinition item;
  item.id = 3;
  item.value.type = vrx::datapool::ItemType::kIntegerList;
  model.items = {item};
  std::string list;
  for (int i = 0; i < 2500; ++i) list += (i ? " " : "") + std::to_string(1000000 + i);  // 20 KB
  model.values = {list};
  state.started(model);
  state.values(40, {{3, list}});
  const std::string line = "commit: 3=" + list;
  for (int i = 0; i < 400; ++i)
    state.traced("t=40 " + line, nlohmann::json({{"t", 40}, {"kind", "commit"}, {"text", line}}).dump());
  state.flush(0, true);

  const std::uint64_t page = state.join();
  std::string out;
  ASSERT_TRUE(fanout.take(page, &out, 0ms));
  const nlohmann::json hello = nlohmann::json::parse(out.substr(6));
  const std::string shown = hello["items"][0]["value"];
  EXPECT_LE(shown.size(), vrx::host::ViewerState::kShownValueBytes);
  EXPECT_EQ(list.compare(0, shown.size(), shown), 0);
  EXPECT_EQ(list[shown.size()], ' ') << "cut inside a number";
  EXPECT_EQ(hello["items"][0]["length"], list.size());
  ASSERT_FALSE(hello["trace"].empty());
  const nlohmann::json& cut = hello["trace"].back();
  EXPECT_EQ(cut["t"], 40);
  EXPECT_EQ(cut["kind"], "commit");
  EXPECT_NE(cut["text"].get<std::string>().find("bytes, shown cut"), std::string::npos);
  EXPECT_LE(out.size(), vrx::host::ViewerState::kRecentBytes + 64 * 1024);
  EXPECT_LT(hello["trace"].size(), 400u);  // the oldest lines gave way to the byte bound

  // The live stream is bounded the same way.
  const std::uint64_t early = page;
  state.values(41, {{3, list}});
  state.flush(0, true);
  ASSERT_TRUE(fanout.take(early, &out, 0ms));
  const nlohmann::json values = nlohmann::json::parse(out.substr(6));
  EXPECT_EQ(values["t"], 41);
  EXPECT_EQ(values["lengths"]["3"], list.size());
  EXPECT_LE(values["items"]["3"].get<std::string>().size(), vrx::host::ViewerState::kShownValueBytes);
}

// Images are kept as pixels and encoded only when asked for, once per
// change: with no page, nothing is encoded at all.
TEST(ViewerStateTest, ImagesAreEncodedOnlyWhenAskedForAndOncePerChange) {
  vrx::host::EventFanout fanout(4, 1 << 20);
  vrx::host::ViewerState state(fanout);
  vrx::host::RgbImage frame;
  frame.width = 4;
  frame.height = 2;
  frame.rgb.assign(24, 9);
  for (int tick = 0; tick < 5; ++tick) state.image(15, frame);
  EXPECT_EQ(state.encodes(), 0u);
  std::string png;
  ASSERT_TRUE(state.imagePng(15, &png));
  ASSERT_TRUE(state.imagePng(15, &png));
  EXPECT_EQ(state.encodes(), 1u);
  state.image(15, frame);  // shown again, unchanged
  ASSERT_TRUE(state.imagePng(15, &png));
  EXPECT_EQ(state.encodes(), 1u);
  frame.rgb[0] = 200;
  state.image(15, frame);
  ASSERT_TRUE(state.imagePng(15, &png));
  EXPECT_EQ(state.encodes(), 2u);
  const std::string path = ::testing::TempDir() + "viewer-image-" + std::to_string(::getpid()) + ".png";
  std::string error;
  ASSERT_TRUE(vrx::host::writeFileBytes(path, png, &error)) << error;
  vrx::host::RgbImage decoded;
  ASSERT_TRUE(vrx::host::readPng(path, &decoded, &error)) << error;
  EXPECT_EQ(decoded.rgb, frame.rgb);
  std::remove(path.c_str());
  EXPECT_FALSE(state.imagePng(14, &png));  // no image for that item
}

}  // namespace

// A rewind or reload (restart) that lands while a page's request encodes an
// image, the next page joining before that item's next frame: the image is
// gone from what the pages are told, and an encoding of the run before is
// never kept as the picture of the run after.
TEST(ViewerStateTest, ARestartWhileAnImageIsEncodedLeavesNothingOfItBehind) {
  vrx::host::EventFanout fanout(4, 1 << 20);
  vrx::host::RgbImage before, after;
  before.width = after.width = 2;
  before.height = after.height = 1;
  before.rgb.assign(6, 10);
  after.rgb.assign(6, 200);
  struct Case {
    const char* what;
    bool newFrame;  // the new run publishes the item before the encoding ends
  } cases[] = {{"the item not published again yet", false}, {"the item published again meanwhile", true}};
  for (const Case& c : cases) {
    vrx::host::ViewerState* shared = nullptr;
    int encodings = 0;
    vrx::host::ViewerState state(fanout, [&](const vrx::host::RgbImage& pixels, std::string* png) {
      // The main task's part, between the request's copy and its return.
      if (encodings++ == 0) {
        shared->restart();
        if (c.newFrame) shared->image(15, after);
      }
      std::string why;
      return vrx::host::encodePng(pixels, png, &why);
    });
    shared = &state;
    state.image(15, before);
    std::string png;
    state.imagePng(15, &png);
    const std::uint64_t page = state.join();
    ASSERT_NE(page, 0u) << c.what;
    std::string out;
    ASSERT_TRUE(fanout.take(page, &out, 0ms)) << c.what;
    const nlohmann::json hello = nlohmann::json::parse(out.substr(6));
    if (!c.newFrame) {
      EXPECT_EQ(hello["images"], nlohmann::json::object()) << c.what;
      EXPECT_FALSE(state.imagePng(15, &png)) << c.what << ": no image in this run yet";
    } else {
      EXPECT_EQ(hello["images"]["15"]["version"], 1) << c.what;
      ASSERT_TRUE(state.imagePng(15, &png)) << c.what;
      const std::string path = ::testing::TempDir() + "viewer-restart-" + std::to_string(::getpid()) + ".png";
      std::string error;
      ASSERT_TRUE(vrx::host::writeFileBytes(path, png, &error)) << error;
      vrx::host::RgbImage decoded;
      ASSERT_TRUE(vrx::host::readPng(path, &decoded, &error)) << error;
      std::remove(path.c_str());
      EXPECT_EQ(decoded.rgb, after.rgb) << c.what << ": the run before's picture was kept";
    }
    fanout.leave(page);
  }
}
