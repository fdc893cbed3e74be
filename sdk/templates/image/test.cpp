// @NAME@'s tests, with the SDK's fixture: the plugin's own catalog, the
// stand-in services, virtual time, and the pixels an image item shows.
#include "vrx/plugin/EntryPoints.h"
#include "vrx/testing/PluginTest.h"

namespace {

class BarTest : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addPlugin(&vrx_plugin_extendCatalog);
    setDatapool("1 image\n");
  }
  // Red, green, blue of pixel (x, y) of item 1.
  std::vector<int> pixel(std::uint32_t x, std::uint32_t y) {
    const vrx::host::RgbImage image = imagePixels(1);
    const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
    if (x >= image.width || y >= image.height) return {};
    return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
  }
};

TEST_F(BarTest, OneMoreColumnIsFilledAtEachTick) {
  startRunnable();
  EXPECT_EQ(item(1), "mem_image 16x4");
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0x30, 0x30, 0x30}));  // nothing filled yet
  advance(300);
  const std::vector<int> orange = {0xF0, 0x90, 0x20};
  EXPECT_EQ(pixel(2, 3), orange);
  EXPECT_EQ(pixel(3, 0), (std::vector<int>{0x30, 0x30, 0x30}));
  advance(1400);  // tick 17: empty again
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0x30, 0x30, 0x30}));
}

}  // namespace
