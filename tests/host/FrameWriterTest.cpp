// --frames: which frames are encoded, which are second names of an earlier
// file, and that every file decodes to the pixels it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vrx/host/FrameWriter.h"
#include "vrx/host/PngFile.h"

namespace {

using vrx::host::FrameWriter;
using vrx::host::RgbImage;

class FrameWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = ::testing::TempDir() + "frame-writer-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string error;
    ASSERT_TRUE(writer.open(folder, &error)) << error;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  static RgbImage picture(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<std::uint8_t>(i * 7 + seed * 31);
    return image;
  }
  std::string file(unsigned item, unsigned frame) const {
    char name[48];
    std::snprintf(name, sizeof name, "/item%u-%05u.png", item, frame);
    return folder + name;
  }
  ino_t inode(const std::string& path) const {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  // Writes `frames` as the frames of item `item`; each file must decode to
  // its frame's pixels.
  void writeAll(unsigned item, const std::vector<const RgbImage*>& frames) {
    for (const RgbImage* image : frames) ASSERT_TRUE(writer.write(item, *image)) << writer.error();
    for (std::size_t f = 0; f < frames.size(); ++f) {
      RgbImage decoded;
      std::string error;
      ASSERT_TRUE(vrx::host::readPng(file(item, f + 1), &decoded, &error)) << error;
      EXPECT_EQ(decoded.width, frames[f]->width) << "frame " << f + 1;
      EXPECT_EQ(decoded.rgb, frames[f]->rgb) << "frame " << f + 1;
    }
  }

  std::string folder;
  FrameWriter writer;
};

// A picture shown again, right after or later, is a second name of its first
// file; another size with the same bytes, another item's equal picture and a
// one-pixel change are pictures of their own.
TEST_F(FrameWriterTest, APictureShownAgainIsASecondNameOfItsFile) {
  const RgbImage a = picture(16, 8, 1), b = picture(16, 8, 2), aTall = picture(8, 16, 1);
  RgbImage aChanged = a;
  aChanged.rgb[200] ^= 1;
  writeAll(3, {&a, &a, &b, &a, &aTall, &aChanged, &b});
  writeAll(4, {&a});
  EXPECT_EQ(writer.encodes(), 5u);  // a, b, aTall, aChanged, and item 4's a
  EXPECT_EQ(writer.framesWritten(), 8u);
  EXPECT_EQ(inode(file(3, 2)), inode(file(3, 1)));
  EXPECT_EQ(inode(file(3, 4)), inode(file(3, 1)));
  EXPECT_EQ(inode(file(3, 7)), inode(file(3, 3)));
  for (unsigned other : {3u, 5u, 6u}) EXPECT_NE(inode(file(3, other)), inode(file(3, 1))) << "frame " << other;
  EXPECT_NE(inode(file(4, 1)), inode(file(3, 1)));
}

// An item keeps its recent pictures up to a bound: one let go is encoded
// again when it comes back, one kept is still linked.
TEST_F(FrameWriterTest, PicturesPastTheBoundAreEncodedAgain) {
  const std::uint32_t height = static_cast<std::uint32_t>(FrameWriter::kRecentBytes / 3 / 3 / 1000);  // a third each
  const RgbImage a = picture(1000, height, 1), b = picture(1000, height, 2), c = picture(1000, height, 3),
                 d = picture(1000, height, 4);
  writeAll(9, {&a, &b, &c, &b, &d, &a, &c});
  // a, b and c fit; d lets a go (the oldest), so a comes back encoded and
  // lets b go; c was kept all along.
  EXPECT_EQ(writer.encodes(), 5u);
  EXPECT_EQ(inode(file(9, 4)), inode(file(9, 2)));
  EXPECT_NE(inode(file(9, 6)), inode(file(9, 1)));
  EXPECT_EQ(inode(file(9, 7)), inode(file(9, 3)));
}

// A folder that already holds these names (an earlier run's, one a second
// name of the other) gets new files; the earlier ones are not written through.
TEST_F(FrameWriterTest, AnEarlierRunsFilesAreReplacedNotWrittenThrough) {
  const RgbImage a = picture(16, 8, 1), b = picture(16, 8, 2);
  writeAll(3, {&a, &a});
  const std::string keptName = folder + "/kept.png";
  ASSERT_EQ(::link(file(3, 1).c_str(), keptName.c_str()), 0);  // a third name of the first run's file
  FrameWriter again;
  std::string error;
  ASSERT_TRUE(again.open(folder, &error)) << error;
  for (const RgbImage* image : {&b, &a}) ASSERT_TRUE(again.write(3, *image)) << again.error();
  RgbImage decoded;
  ASSERT_TRUE(vrx::host::readPng(file(3, 1), &decoded, &error)) << error;
  EXPECT_EQ(decoded.rgb, b.rgb);
  ASSERT_TRUE(vrx::host::readPng(file(3, 2), &decoded, &error)) << error;
  EXPECT_EQ(decoded.rgb, a.rgb);
  ASSERT_TRUE(vrx::host::readPng(keptName, &decoded, &error)) << error;
  EXPECT_EQ(decoded.rgb, a.rgb) << "the earlier run's file was written through";
}

// A file an earlier run left under the name a repeated picture's frame gets
// gives way to a second name of the picture's file.
TEST_F(FrameWriterTest, AnEarlierRunsFileInTheWayOfALinkIsReplacedByTheLink) {
  const RgbImage a = picture(16, 8, 1), old = picture(16, 8, 5);
  std::string error;
  ASSERT_TRUE(vrx::host::writePng(file(3, 2), old, &error)) << error;
  writeAll(3, {&a, &a});
  EXPECT_EQ(writer.encodes(), 1u);
  EXPECT_EQ(inode(file(3, 2)), inode(file(3, 1)));
}

TEST_F(FrameWriterTest, AFailedWriteIsReportedAndEndsTheFrames) {
  const RgbImage a = picture(16, 8, 1);
  ASSERT_TRUE(writer.write(3, a));
  ASSERT_EQ(::mkdir(file(3, 2).c_str(), 0755), 0);  // a folder where the next file goes
  EXPECT_FALSE(writer.write(3, picture(16, 8, 2)));
  EXPECT_EQ(writer.error(), file(3, 2) + ": cannot be created");
  EXPECT_FALSE(writer.write(3, a));
  EXPECT_EQ(writer.framesWritten(), 1u);
  RgbImage empty;
  FrameWriter other;
  std::string error;
  ASSERT_TRUE(other.open(folder + "/other", &error)) << error;
  EXPECT_FALSE(other.write(1, empty));
  EXPECT_EQ(other.error(), folder + "/other/item1-00001.png: no pixels to write");
}

}  // namespace
