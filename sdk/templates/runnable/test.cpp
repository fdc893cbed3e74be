// @NAME@'s tests, with the SDK's fixture: the plugin's own catalog, the
// stand-in services, virtual time.
#include "vrx/plugin/EntryPoints.h"
#include "vrx/testing/PluginTest.h"

namespace {

class TickTest : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addPlugin(&vrx_plugin_extendCatalog);
  }
};

TEST_F(TickTest, TicksEveryHundredMillisecondsWhileRunning) {
  startRunnable();
  advance(250);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"@NAME@: running", "@NAME@: tick 1", "@NAME@: tick 2"}));
}

}  // namespace
