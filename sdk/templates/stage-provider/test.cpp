// @NAME@'s tests, with the SDK's fixture.
#include "vrx/model/Stage.h"
#include "vrx/plugin/EntryPoints.h"
#include "vrx/testing/PluginTest.h"

namespace {

class StageTest : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addPlugin(&vrx_plugin_extendCatalog);
  }
};

TEST_F(StageTest, TheProviderPlacesTheStageBeforeRunning) {
  // The provider only returns fixed names; no stage object is created, so this test logs nothing.
  auto provider = create<vrx::model::StageProvider>();
  ASSERT_TRUE(provider.valid());
  EXPECT_STREQ(provider->previousStage(), vrx::model::kLoadedStage);
  EXPECT_STREQ(provider->nextStage(), vrx::model::kRunningStage);
  EXPECT_STREQ(provider->stageName(), "@NAME@::Stage");
}

TEST_F(StageTest, TheStageLogsEnteringAndLeaving) {
  // createStage keeps no reference of its own, so reset() drops the last one and the destructor
  // logs "stage left" before the lines are compared.
  createInterface("@NAME@::Stage").reset();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"@NAME@: stage entered", "@NAME@: stage left"}));
}

}  // namespace
