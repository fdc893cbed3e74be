// @NAME@'s tests, with the SDK's fixture: the plugin's own catalog, the
// stand-in services, virtual time.
#include "vrx/plugin/EntryPoints.h"
#include "vrx/testing/PluginTest.h"

namespace {

const std::string kGroup = "6d0c1b9e-2f4a-4e8b-9a3c-5b7d1e0f2a64";
const std::string kPing = "0a9e4c2b-7d15-4f3e-8b6a-c1d2e3f40001";
const std::string kPong = "0a9e4c2b-7d15-4f3e-8b6a-c1d2e3f40002";

class PingTest : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addPlugin(&vrx_plugin_extendCatalog);
  }
};

TEST_F(PingTest, EachPingIsAnsweredWithItsIntegerPlusOne) {
  startRunnable();
  sendEvent(kGroup, kPing, {41});
  sendEvent(kGroup, kPing, {-1});
  advance(0);
  // events() lists every event sent, the fixture's own pings among them.
  EXPECT_EQ(events(), (std::vector<std::string>{kGroup + "/" + kPing + " [41]", kGroup + "/" + kPong + " [42]",
                                                kGroup + "/" + kPing + " [-1]", kGroup + "/" + kPong + " [0]"}));
}

TEST_F(PingTest, APingWithoutAnIntegerIsNotAnswered) {
  startRunnable();
  sendEvent(kGroup, kPing);
  advance(0);
  EXPECT_EQ(events(), (std::vector<std::string>{kGroup + "/" + kPing + " []"}));
}

}  // namespace
