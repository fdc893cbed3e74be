// changecounter's tests, written with the SDK's test fixture: the plugin's
// code is linked in (changecounter_code), its components are made from its
// own catalog, and the stand-in services run them.
#include <fstream>
#include <sstream>

#include "vrx/plugin/EntryPoints.h"
#include "vrx/testing/PluginTest.h"

namespace {

class ChangeCounterTest : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addPlugin(&vrx_plugin_extendCatalog);
    setDatapool("1 int 0\n2 int 0\n3 text \"idle\"\n");
  }
};

TEST_F(ChangeCounterTest, CountsEveryChangeAndLogsAfterEachPass) {
  startRunnable();  // the start-up pass notifies the three items
  ASSERT_EQ(logLines(), (std::vector<std::string>{"pass 1: 3 changes so far, last item 3"}));
  set(1, 5);
  advance(0);
  set(2, 6);
  set(3, std::string("busy"));
  advance(100);
  EXPECT_EQ(logLines().back(), "pass 3: 6 changes so far, last item 3");
  EXPECT_EQ(commits().size(), 3u);
  EXPECT_TRUE(commits().back().items.empty());  // it writes nothing
  EXPECT_EQ(item(3), "\"busy\"");
}

TEST_F(ChangeCounterTest, TimeWithoutChangesRunsNoPass) {
  startRunnable();
  advance(5000);
  EXPECT_EQ(logLines().size(), 1u);
  EXPECT_EQ(commits().size(), 1u);
}

TEST(ChangeCounterModel, TheModelFolderGivesItsExpectedTrace) {
  std::string trace, error;
  ASSERT_EQ(vrx::testing::runModelFolder(MODEL_DIR, {PLUGIN_DIR}, &trace, &error), 0) << error;
  std::ifstream expected(std::string(MODEL_DIR) + "/expected.trace");
  std::stringstream want;
  want << expected.rdbuf();
  EXPECT_EQ(trace, want.str());
}

}  // namespace
