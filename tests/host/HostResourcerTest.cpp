// The host's resourcer on its own: types, counted handles, the status of
// every getResource answer, converter results kept with the entry, and the
// content swap of setResource.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/host/HostResourcer.h"
#include "vrx/host/PngFile.h"

namespace {

using vrx::RefCountedPtr;
using vrx::host::HostResourcer;
using vrx::resourcer::Resource;
using vrx::resourcer::ResourceTypeId;

// Makes "thing" resources and converts them into "shape" ones; counts both
// and can run a hook when it destroys one.
struct Provider : vrx::resourcer::ResourceProvider {
  // Names this provider as the creator, which is how the end of a resource comes back to destroy()
  // and `alive` goes down again.
  RefCountedPtr<Resource> make(ResourceTypeId type, int tag) {
    Thing* made = new Thing(type, this, tag);
    ++alive;
    return RefCountedPtr<Resource>(made);
  }
  // The result's tag is the source's plus 100, so content 1 converts to 101 and a test can tell a
  // conversion from its source. The cast does not check the type: the source must be a Thing.
  RefCountedPtr<Resource> convert(const RefCountedPtr<Resource>& source, std::int32_t* status) override {
    ++conversions;
    *status = 0;
    return make(resultType, static_cast<Thing*>(source.raw())->tag + 100);
  }
  void destroy(Resource* resource) override {
    // Read before the delete, because the hook needs the tag when the object is gone.
    const int tag = static_cast<Thing*>(resource)->tag;
    --alive;
    delete resource;
    // Runs last, so a hook that calls back into the resourcer finds the object deleted and already
    // taken off the count.
    if (onDestroy) onDestroy(tag);
  }
  struct Thing : Resource {
    Thing(ResourceTypeId type, ResourceProvider* creator, int t) : Resource(type, creator), tag(t) {}
    int tag;
  };
  static int tagOf(const RefCountedPtr<Resource>& r) { return r.valid() ? static_cast<Thing*>(r.raw())->tag : 0; }

  // Known only after the types are registered, so SetUp fills it in; a conversion made before that
  // would carry an unset type.
  ResourceTypeId resultType;
  int alive = 0;
  int conversions = 0;
  std::function<void(int)> onDestroy;
};

class HostResourcerTest : public vrx::test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    resourcer = RefCountedPtr<HostResourcer>(new HostResourcer);
    ASSERT_TRUE(resourcer->registerType(39, "thing"));
    ASSERT_TRUE(resourcer->registerType(39, "shape"));
    thing = resourcer->lookupType("thing");
    shape = resourcer->lookupType("shape");
    provider.resultType = shape;
  }
  // clear() comes first so that entries and kept conversions let go of their resources while the
  // provider still exists. The count then checks every test of this fixture for leaked resources.
  void TearDown() override {
    resourcer->clear();
    EXPECT_EQ(provider.alive, 0);
    resourcer.reset();
    CoreTest::TearDown();
  }

  RefCountedPtr<HostResourcer> resourcer;
  Provider provider;
  ResourceTypeId thing, shape;
};

TEST_F(HostResourcerTest, TypesAreNumberedByRegistrationAndNamesAreUnique) {
  struct Case {
    const char* name;
    // A new resourcer already holds image as 0 and mem_image as 1, so the two types added in SetUp
    // become 2 and 3. 0xFFFF is the answer for an unknown name.
    std::uint16_t id;
  } cases[] = {{"image", 0}, {"mem_image", 1}, {"thing", 2}, {"shape", 3}, {"unknown", 0xFFFF}};
  for (const Case& c : cases) EXPECT_EQ(resourcer->lookupType(c.name).value, c.id) << c.name;
  // The first argument differs from the one in SetUp, yet the name alone decides: the call
  // succeeds and thing stays 2.
  EXPECT_TRUE(resourcer->registerType(1, "thing"));  // again: same identifier
  EXPECT_EQ(resourcer->lookupType("thing").value, 2);
  EXPECT_FALSE(resourcer->registerType(1, ""));
  EXPECT_FALSE(resourcer->registerType(1, nullptr));
  EXPECT_FALSE(resourcer->lookupType(nullptr).valid());
  EXPECT_EQ(resourcer->typeName(shape), "shape");
}

TEST_F(HostResourcerTest, HandlesAreCountedAndTheLastReleaseEndsTheEntryAndItsContent) {
  // A new handle starts with one count. The retain makes it two, the first release brings it back
  // to one and the entry stays; the second release ends the entry.
  const auto handle = resourcer->createHandle(39, 1, thing);
  EXPECT_NE(handle, 0u);
  ASSERT_TRUE(resourcer->setResource(handle, provider.make(thing, 1)));
  resourcer->retainHandle(handle);
  resourcer->releaseHandle(handle);
  EXPECT_EQ(resourcer->entryCount(), 1u);
  EXPECT_EQ(provider.alive, 1);
  resourcer->releaseHandle(handle);
  EXPECT_EQ(resourcer->entryCount(), 0u);
  EXPECT_EQ(provider.alive, 0);
  EXPECT_EQ(resourcer->unknownReleases(), 0u);
  resourcer->releaseHandle(handle);  // once too often
  EXPECT_EQ(resourcer->unknownReleases(), 1u);
  // The refused resource is held only by the temporary pointer, so it must be destroyed here; the
  // count in TearDown would show it otherwise.
  EXPECT_FALSE(resourcer->setResource(handle, provider.make(thing, 2)));
  EXPECT_NE(resourcer->createHandle(39, 1, thing), handle);  // handles are not reused
}

TEST_F(HostResourcerTest, EveryAnswerOfGetResourceHasItsStatus) {
  const auto empty = resourcer->createHandle(39, 1, thing);
  const auto full = resourcer->createHandle(39, 1, thing);
  ASSERT_TRUE(resourcer->setResource(full, provider.make(thing, 5)));
  struct Case {
    const char* what;
    vrx::resourcer::ResourceHandle handle;
    ResourceTypeId type;
    // 0 is success; 1, 2 and 3 tell the three failures apart. The second row asks a filled entry
    // for type 1, mem_image, and no converter from thing has been registered.
    std::int32_t status;
    int tag;
  } cases[] = {
      {"no such entry", 999, thing, 1, 0},
      {"no converter to mem_image", full, ResourceTypeId(1), 2, 0},
      {"entry without content", empty, thing, 3, 0},
      {"content of the type asked", full, thing, 0, 5},
  };
  for (const Case& c : cases) {
    // Starts at -1, a value no row expects, so an answer that leaves the status unwritten fails
    // the check.
    std::int32_t status = -1;
    EXPECT_EQ(Provider::tagOf(resourcer->getResource(c.handle, c.type, &status)), c.tag) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
  EXPECT_FALSE(resourcer->getResource(999, thing, nullptr).valid());  // status is optional
}

TEST_F(HostResourcerTest, AConversionIsKeptWithTheEntryUntilTheContentChanges) {
  ASSERT_TRUE(resourcer->registerConverter(&provider, thing, shape));
  // A missing provider is refused, and so is a default-made type identifier; neither adds to the
  // converter count checked below.
  EXPECT_FALSE(resourcer->registerConverter(nullptr, thing, shape));
  EXPECT_FALSE(resourcer->registerConverter(&provider, ResourceTypeId(), shape));
  const auto handle = resourcer->createHandle(39, 1, thing);
  ASSERT_TRUE(resourcer->setResource(handle, provider.make(thing, 1)));
  std::int32_t status = -1;
  EXPECT_EQ(Provider::tagOf(resourcer->getResource(handle, shape, &status)), 101);
  EXPECT_EQ(status, 0);
  // The second request gets the kept result: the tag is the same and the conversion count stays at
  // 1.
  EXPECT_EQ(Provider::tagOf(resourcer->getResource(handle, shape, &status)), 101);
  EXPECT_EQ(provider.conversions, 1);
  EXPECT_EQ(resourcer->converterCount(), 1u);
  // New content makes the kept 101 stale. It has to be dropped here, or the next request for shape
  // would still answer 101 instead of 102.
  ASSERT_TRUE(resourcer->setResource(handle, provider.make(thing, 2)));
  EXPECT_EQ(Provider::tagOf(resourcer->getResource(handle, shape, &status)), 102);
  EXPECT_EQ(provider.conversions, 2);
  EXPECT_EQ(provider.alive, 2);  // the content and its one conversion
  // Clears the converters along with the entries, so after this a provider must be registered
  // again before anything converts.
  resourcer->clear();
  EXPECT_EQ(resourcer->converterCount(), 0u);
  EXPECT_EQ(provider.alive, 0);
}

// The old content goes only once the entry shows the new one: its destruction
// may call back into the resourcer and must see a finished swap.
TEST_F(HostResourcerTest, SetResourceReleasesTheOldContentAfterTheSwap) {
  ASSERT_TRUE(resourcer->registerConverter(&provider, thing, shape));
  const auto handle = resourcer->createHandle(39, 1, thing);
  ASSERT_TRUE(resourcer->setResource(handle, provider.make(thing, 1)));
  // Without this request there would be one object to release on the swap; with it there are two,
  // the content 1 and its conversion 101.
  ASSERT_TRUE(resourcer->getResource(handle, shape, nullptr).valid());  // conversion 101 kept
  std::vector<std::string> seen;
  // Asks the resourcer for the same entry from inside a destruction, so setResource must neither
  // hold a lock this call needs nor leave the entry half changed.
  provider.onDestroy = [&](int tag) {
    std::int32_t status = -1;
    const int content = Provider::tagOf(resourcer->getResource(handle, thing, &status));
    seen.push_back(std::to_string(tag) + " went, entry holds " + std::to_string(content));
  };
  {
    RefCountedPtr<Resource> next = provider.make(thing, 2);
    ASSERT_TRUE(resourcer->setResource(handle, next));
  }
  // Both the hook and the resources outlast this test's locals. Left in place, the hook would run
  // during the clear() in TearDown and write to a vector that is gone.
  provider.onDestroy = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"101 went, entry holds 2", "1 went, entry holds 2"}));
  // The same content set again is kept, not lost on the way.
  RefCountedPtr<Resource> same = resourcer->getResource(handle, thing, nullptr);
  ASSERT_TRUE(resourcer->setResource(handle, same));
  // Drops the test's own reference, so the check that follows succeeds only if the entry holds one
  // itself.
  same.reset();
  EXPECT_EQ(Provider::tagOf(resourcer->getResource(handle, thing, nullptr)), 2);
}

TEST_F(HostResourcerTest, ReadinessCanBeDelayedByANumberOfAnswers) {
  // The count is of answers, not of time: two calls say no and the third says yes.
  resourcer->setReadyAfter(2);
  EXPECT_FALSE(resourcer->isReady());
  EXPECT_FALSE(resourcer->isReady());
  EXPECT_TRUE(resourcer->isReady());
}

// The host's "image" objects share one decode per file, until the file
// changes (a plugin that shows the same file on every tick costs one decode).
TEST_F(HostResourcerTest, AFileImageIsDecodedOncePerFileUntilTheFileChanges) {
  // The process number keeps test processes running side by side from writing over each other's
  // file.
  const std::string path = ::testing::TempDir() + "resourcer-cache-" + std::to_string(getpid()) + ".png";
  vrx::host::RgbImage picture;
  picture.width = 3;
  picture.height = 2;
  // 3 x 2 pixels of three bytes each make 18.
  picture.rgb.assign(18, 7);
  std::string error;
  ASSERT_TRUE(vrx::host::writePng(path, picture, &error)) << error;
  const ResourceTypeId image = resourcer->lookupType("image");
  // Each call makes its own handle and releases it again, so nothing can be carried over in the
  // entry; a saved decode must come from what the resourcer keeps per file. The handle is made
  // without a setResource, yet getResource is expected to find an image in it.
  auto show = [&]() {
    const auto handle = resourcer->createHandle(39, vrx::resourcer::kHandleForHostImage, image);
    RefCountedPtr<Resource> content = resourcer->getResource(handle, image, nullptr);
    bool shown = content.valid() && static_cast<vrx::resourcer::Image*>(content.raw())->setFilePath(path.c_str());
    const std::string described = resourcer->describe(handle);
    // The description is taken and the content let go before the handle is released, so the
    // release ends the entry with no outside reference left.
    content.reset();
    resourcer->releaseHandle(handle);
    return shown ? described : "not shown: " + described;
  };
  const std::uint64_t before = resourcer->pngDecodes();
  for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(show(), "image 3x2") << "tick " << tick;
  EXPECT_EQ(resourcer->pngDecodes() - before, 1u);
  picture.width = 2;
  picture.height = 1;
  picture.rgb.assign(6, 9);
  // The changed size makes the new picture visible in the description: 2x1 shows that the file was
  // read again and not answered from the earlier decode.
  ASSERT_TRUE(vrx::host::writePng(path, picture, &error)) << error;  // another size
  EXPECT_EQ(show(), "image 2x1");
  EXPECT_EQ(resourcer->pngDecodes() - before, 2u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a png";
  EXPECT_EQ(show(), "not shown: image, unreadable");
  EXPECT_EQ(show(), "not shown: image, unreadable");
  // Two decodes from the readable pictures and one for each of the two failed tries make 4.
  EXPECT_EQ(resourcer->pngDecodes() - before, 4u);  // a file that cannot be read is not kept
  std::remove(path.c_str());
}

// Both ways of compressing give files that decode to exactly the pixels
// encoded: noise, a gradient, a flat picture, one pixel, a wide line.
TEST(PngFileTest, FastAndSmallFilesDecodeToTheSamePixels) {
  const std::string path = ::testing::TempDir() + "png-speeds-" + std::to_string(getpid()) + ".png";
  std::vector<vrx::host::RgbImage> images;
  // The function is called once per byte, not per pixel, with i running over all w * h * 3 of
  // them, so it sees the channels as separate values.
  auto make = [&](std::uint32_t w, std::uint32_t h, auto pixel) {
    vrx::host::RgbImage image;
    image.width = w;
    image.height = h;
    for (std::uint32_t i = 0; i < w * h * 3; ++i) image.rgb.push_back(pixel(i));
    images.push_back(image);
  };
  std::uint32_t seed = 12345;
  // Takes the top byte of a 32-bit generator whose multiplication wraps. The start value is fixed,
  // so the noise is the same on every run.
  make(128, 128, [&](std::uint32_t) { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24); });
  // Dividing by 3 gives the three bytes of a pixel the same value: bytes 0 to 2 are 0, bytes 3 to
  // 5 are 1, and after pixel 255 it starts again at 0.
  make(64, 48, [](std::uint32_t i) { return static_cast<std::uint8_t>(i / 3 % 256); });
  make(48, 48, [](std::uint32_t) { return std::uint8_t{200}; });
  make(1, 1, [](std::uint32_t i) { return static_cast<std::uint8_t>(i * 80); });
  // The cast wraps the value at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3.
  make(1000, 1, [](std::uint32_t i) { return static_cast<std::uint8_t>(i * 7); });
  vrx::host::PngEncoder encoder;  // one for all, as the frame writer keeps it
  for (const vrx::host::RgbImage& image : images) {
    for (vrx::host::PngSpeed speed : {vrx::host::PngSpeed::kSmall, vrx::host::PngSpeed::kFast}) {
      std::string bytes, error, again;
      ASSERT_TRUE(vrx::host::encodePng(image, &bytes, &error, speed)) << error;
      // The kept encoder goes through images of different sizes and both speeds in turn. Each
      // result must equal that of the free function, so nothing left from an earlier picture may
      // show in the bytes.
      ASSERT_TRUE(encoder.encode(image, &again, &error, speed)) << error;
      EXPECT_EQ(again, bytes) << "the kept working memory changed the bytes";
      ASSERT_TRUE(vrx::host::writeFileBytes(path, bytes, &error)) << error;
      // Made anew in every round, so a read that filled in nothing could not pass on the pixels of
      // the round before.
      vrx::host::RgbImage decoded;
      ASSERT_TRUE(vrx::host::readPng(path, &decoded, &error)) << error;
      EXPECT_EQ(decoded.width, image.width);
      EXPECT_EQ(decoded.height, image.height);
      EXPECT_EQ(decoded.rgb, image.rgb) << image.width << "x" << image.height;
    }
  }
  std::remove(path.c_str());
}

}  // namespace
