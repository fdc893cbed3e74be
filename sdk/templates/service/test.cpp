// @NAME@'s tests, with the SDK's fixture.
#include "vrx/plugin/EntryPoints.h"
#include "vrx/testing/PluginTest.h"

namespace {

class GreeterTest : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addPlugin(&vrx_plugin_extendCatalog);
  }
};

TEST_F(GreeterTest, TheRunnableGreetsThroughTheSharedService) {
  startRunnable();
  // The runnable holds no log itself, so this line appears only when Greeter resolved and run()
  // called greet with "model".
  EXPECT_EQ(logLines(), (std::vector<std::string>{"@NAME@: hello, model"}));
}

}  // namespace
