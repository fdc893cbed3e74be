/*
 * Holds the showcase's image chain to plain reference versions of the same arithmetic.
 * MandelbrotImageProvider renders a frame of double samples, and PaletteImageProvider converts it
 * into a MemoryImage of three bytes a pixel. Both stages are compared bit for bit, with extreme
 * views and samples among the input. The remaining tests cover hashes, equality, status codes,
 * failed allocations and destruction. A resource is destroyed through the provider that created
 * it, so each test declares its providers before the images and lets them outlive these.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ImageResources.h"
#include "support/CoreFixture.h"
#include "support/ReferenceMandelbrot.h"

namespace {

using namespace showcase;
using vrx::resourcer::MemoryImage;

class ImageChainTest : public vrx::test::CoreTest {};

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN match itself, neither of which ==
// does. The memcpy avoids reading a double through an integer pointer.
std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// A frame with chosen samples, for conversion tests.
struct SampleFrame : MandelbrotImage {
  // The base is built 0 by 0 and so has no samples of its own, which leaves m_samples free to take
  // the buffer made here. The values form a single row, so width and count are the same number.
  SampleFrame(ResourceProvider* creator, std::vector<double> values)
      : MandelbrotImage(ResourceTypeId(2), creator, 0, 0, 0, 0, 1, 0) {
    m_width = static_cast<std::uint32_t>(values.size());
    m_height = 1;
    m_count = m_width;
    m_samples = static_cast<double*>(std::malloc(values.size() * sizeof(double)));
    std::memcpy(m_samples, values.data(), values.size() * sizeof(double));
  }
};

TEST_F(ImageChainTest, ZoomFollowsTheEightyFrameTriangle) {
  struct Case {
    std::uint32_t frame, phase;
  };
  // The phase is the frame modulo 80, mirrored above 40: 41 gives 39 and 79 gives 1. The largest
  // frame number leaves 15, on the rising side, so its phase is 15.
  const Case cases[] = {{0, 0}, {1, 1}, {39, 39}, {40, 40}, {41, 39}, {79, 1}, {80, 0}, {120, 40}, {160, 0},
                        {0xFFFFFFFFu, 0xFFFFFFFFu % 80 > 40 ? 40 - (0xFFFFFFFFu % 80) % 40 : 0xFFFFFFFFu % 80}};
  for (const Case& c : cases) {
    // The division by 2.0 must stay in floating point, or phases 0 and 1 would give the same zoom.
    // Phase 1 gives the square root of 1.2 plus 2, about 3.0954, and phase 40 gives 1.2 to the
    // 20th plus 2, about 40.3376.
    EXPECT_EQ(bits(frameZoom(c.frame)), bits(std::pow(1.2, c.phase / 2.0) + 2.0)) << "frame " << c.frame;
  }
  EXPECT_EQ(frameZoom(0), 3.0);
  EXPECT_NEAR(frameZoom(1), 3.0954451150103321, 1e-15);
  EXPECT_NEAR(frameZoom(40), 40.337599924474747, 1e-12);
}

TEST_F(ImageChainTest, RenderedFramesEqualThePlainFormulaBitForBit) {
  MandelbrotImageProvider provider;
  // Covers two whole rounds of the zoom and the first frame of a third.
  for (std::uint32_t frame = 0; frame <= 160; ++frame) {
    RefCountedPtr<MandelbrotImage> image = provider.createFrame(ResourceTypeId(2), frame);
    ASSERT_TRUE(image.valid());
    const std::vector<double> want = vrx::test::referenceFrame(frame);
    ASSERT_EQ(image->m_count, want.size());
    // Points that stay inside the set can give NaN samples, which == would call unequal. memcmp
    // compares them too, down to sign and payload.
    ASSERT_EQ(std::memcmp(image->m_samples, want.data(), want.size() * sizeof(double)), 0) << "frame " << frame;
  }
}

// Views beyond the showcase's: odd widths (the two-pixel loop's tail), no or
// many iterations, views whose coordinates are huge, infinite or NaN, and
// pixels on the escape radius.
struct View {
  std::uint32_t width, height, iterations;
  double xMin, xMax, yMin, yMax;
};

// Several bounds sit where double arithmetic runs out: 1e200 overflows when squared, the width
// from -1e308 to 1e308 already passes the largest double, and 1e-310 is subnormal, so a code path
// that flushes such values to zero could part from the reference.
const View kViews[] = {
    {1, 1, 40, -2.0, 1.0, -1.5, 1.5},       {2, 3, 40, -2.0, 1.0, -1.5, 1.5},
    {3, 2, 40, -2.0, 1.0, -1.5, 1.5},       {5, 5, 0, -2.0, 1.0, -1.5, 1.5},
    {7, 4, 1, -2.0, 1.0, -1.5, 1.5},        {9, 3, 2, -2.0, 1.0, -1.5, 1.5},
    {127, 3, 40, -0.8, -0.7, 0.05, 0.15},   {129, 2, 100, -0.75, -0.74, 0.1, 0.11},
    {33, 33, 100, -2.0, 0.5, -1.25, 1.25},  {17, 9, 40, -1e200, 1e200, -1e200, 1e200},
    {6, 6, 40, -1e308, 1e308, -1.0, 1.0},   {5, 4, 40, -INFINITY, 1.0, -1.0, 1.0},
    {4, 5, 40, -2.0, INFINITY, -INFINITY, INFINITY}, {6, 3, 40, NAN, 1.0, -1.0, 1.0},
    {3, 6, 40, -2.0, 1.0, -1.0, NAN},       {11, 2, 40, 0.25, 0.25, 0.0, 0.0},
    {8, 8, 40, 1e-310, 2e-310, -1e-310, 1e-310},
    // |z| = 20 at the first step, and pixels around it: the squared modulus
    // falls where only the hypotenuse decides. The row step of a view one row
    // high is not a number ((1 / 0) * 0), so these views are two rows high.
    {4, 2, 40, 20.0, 20.0, 0.0, 0.0},       {8, 2, 40, 19.999999999999, 20.000000000001, 0.0, 1e-7},
    {12, 2, 40, -20.000000000001, -19.999999999999, 0.0, 0.0},
    // Pixel 0 of each lies exactly on the radius: 20, -20, 20i, 12 + 16i.
    {2, 2, 40, 20.0, 21.0, 0.0, 1.0},       {2, 2, 40, -20.0, -19.0, 0.0, 1.0},
    {2, 2, 40, 0.0, 1.0, 20.0, 21.0},       {2, 2, 40, 12.0, 13.0, 16.0, 17.0},
};

TEST_F(ImageChainTest, RenderedViewsEqualThePlainFormulaBitForBit) {
  for (const View& v : kViews) {
    // The image lives on the stack, has no creator and is not put into a holder, so nothing tries
    // to destroy it through a provider.
    MandelbrotImage image(ResourceTypeId(2), nullptr, v.width, v.height, 0, 0, 1, 0);
    ASSERT_NE(image.m_samples, nullptr);
    image.render(v.xMin, v.xMax, v.yMin, v.yMax, v.iterations);
    const std::vector<double> want =
        vrx::test::referenceRender(v.width, v.height, v.xMin, v.xMax, v.yMin, v.yMax, v.iterations);
    EXPECT_EQ(std::memcmp(image.m_samples, want.data(), want.size() * sizeof(double)), 0)
        << v.width << "x" << v.height << ", " << v.iterations << " iterations, x " << v.xMin << ".." << v.xMax
        << ", y " << v.yMin << ".." << v.yMax;
  }
}

TEST_F(ImageChainTest, ConvertedFramesEqualThePlainLoopByteForByte) {
  PaletteImageProvider palette;
  MandelbrotImageProvider provider;
  std::int32_t status = -1;
  for (std::uint32_t frame = 0; frame <= 160; ++frame) {
    RefCountedPtr<MandelbrotImage> samples = provider.createFrame(ResourceTypeId(2), frame);
    RefCountedPtr<MemoryImage> image(palette.convert(RefCountedPtr<Resource>(samples), &status));
    ASSERT_TRUE(image.valid());
    // The reference gets the provider's own table, so this test judges the choice of entry and the
    // byte order, not the colours; the table has its own test.
    const std::vector<std::uint8_t> want = vrx::test::referenceConversion(samples->m_samples, samples->m_count, palette.m_palette);
    // Checked before the memcmp, which would otherwise read past the end of a shorter image.
    ASSERT_EQ(image->size(), want.size());
    ASSERT_EQ(std::memcmp(image->pixels(), want.data(), want.size()), 0) << "frame " << frame;
  }
  // Samples at the edges of the index arithmetic, in rows of every length
  // from 1 to 9 (the last pixel of a frame is stored differently).
  const double edges[] = {0.0, -0.0, 1e-320, 0.01, 0.02, 20.46, 20.48, 1e9, 42949672.95, 42949672.96, 1.8e17,
                          1.8446744073709552e17, 1.8446744073709553e17, 1e300, INFINITY, -INFINITY, NAN, -NAN,
                          -1.0, 7.0};
  // The entry is fifty times the sample, modulo 1024, as the index cases further down show. That
  // puts 20.46 and 20.48 at about 1023 and 1024, where the table wraps, 42949672.96 at about 2^31,
  // and 1.8446744073709552e17 at about 2^63, the limits of signed integer conversion.
  const std::vector<double> all(std::begin(edges), std::end(edges));
  for (std::size_t start = 0; start < all.size(); ++start) {
    // The window slides over the list, so the samples meet different neighbours and positions, and
    // with length 1 each one is also the last pixel.
    for (std::size_t length = 1; length <= 9 && start + length <= all.size(); ++length) {
      const std::vector<double> values(all.begin() + start, all.begin() + start + length);
      // The frame's only holder is a temporary that ends with this statement, so the image must
      // not depend on the frame's samples afterwards.
      RefCountedPtr<MemoryImage> image(palette.convert(RefCountedPtr<Resource>(new SampleFrame(&palette, values)), &status));
      ASSERT_TRUE(image.valid());
      const std::vector<std::uint8_t> want = vrx::test::referenceConversion(values.data(), values.size(), palette.m_palette);
      EXPECT_EQ(std::memcmp(image->pixels(), want.data(), want.size()), 0) << "samples from " << start << ", " << length;
    }
  }
}

TEST_F(ImageChainTest, SamplesAtTheStatedPoints) {
  MandelbrotImageProvider provider;
  RefCountedPtr<MandelbrotImage> zoom3 = provider.createFrame(ResourceTypeId(2), 0);
  // First sample: |c| > 20, so one step and a negative count.
  const double x0 = -0.15550494345 - 128.0 / 3.0, y0 = 0.65017043818 - 128.0 / 3.0;
  // With 2.0f the float overload of log is chosen, so L differs from the double ln 2 from about
  // the ninth digit. Using the double logarithm would change the expected bits.
  const double L = static_cast<double>(std::log(2.0f));
  // The point is about -42.82 - 42.02i, with a modulus near 60. Its logarithm, 4.094, divided by L
  // is 5.907, whose logarithm is 1.776, so the sample is about -0.776.
  EXPECT_EQ(bits(zoom3->m_samples[0]), bits(1.0 - std::log(std::log(std::hypot(x0, y0)) / L)));
  EXPECT_LT(zoom3->m_samples[0], 0.0);
  // Rows lie one after the other without padding, so row 1 starts 128 samples in.
  EXPECT_EQ(zoom3->row(1), zoom3->m_samples + 128);
  EXPECT_EQ(zoom3->m_count, 128u * 128u);

  // A point of the main cardioid stays inside the unit circle: not a number.
  RefCountedPtr<MandelbrotImage> one(new MandelbrotImage(ResourceTypeId(2), &provider, 2, 2, 0, 0, 1, 40));
  // Here the modulus ends below 1, so its logarithm is negative, and the outer logarithm of a
  // negative number is not a number.
  one->render(-0.1, -0.1, 0.0, 0.0, 40);
  EXPECT_TRUE(std::isnan(one->m_samples[0]));
  // |z| exactly 2 after the limit: slightly above j, because L is a float.
  one->render(2.0, 2.0, 0.0, 0.0, 1);  // z = c = 2 after one step
  // As a float, L is rounded up, to 0.69314718246 against 0.69314718056. The quotient ln 2 / L is
  // then just below 1, its logarithm just below zero, and 1 minus that just above 1.
  EXPECT_GT(one->m_samples[0], 1.0);
  EXPECT_LT(one->m_samples[0], 1.0 + 1e-6);
  // The escape test is strict: a modulus of exactly 20 after the first step
  // ends the loop there (j = 1): no second step is taken.
  struct OnTheRadius {
    double re, im;
  };
  // The modulus of each is exactly 20 without rounding, as 144 + 256 = 400 for the last, so a
  // result on the wrong side can only come from the comparison.
  for (const OnTheRadius c : {OnTheRadius{20.0, 0.0}, OnTheRadius{-20.0, 0.0}, OnTheRadius{0.0, 20.0},
                              OnTheRadius{12.0, 16.0}}) {
    one->render(c.re, c.re + 1.0, c.im, c.im + 1.0, 40);  // pixel 0 is c
    // The value is about -0.464. A second step would start from j = 2 and a far larger modulus,
    // and so give other bits.
    EXPECT_EQ(bits(one->m_samples[0]), bits(1.0 - std::log(std::log(20.0) / L))) << c.re << " + " << c.im << "i";
  }
}

TEST_F(ImageChainTest, ImageAnswersAndZeroSizedFrames) {
  MandelbrotImageProvider provider;
  RefCountedPtr<MandelbrotImage> image = provider.createFrame(ResourceTypeId(2), 1);
  const std::uint32_t address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(image->m_samples));
  // The hash uses the low 32 bits of the sample address. Two of the three 128s cancel, so this
  // amounts to address ^ 128, and the empty 0 by 5 image below gives 5.
  EXPECT_EQ(image->hash(), address ^ 128u ^ 128u ^ 128u);
  // A frame answers 1 although it has 16384 samples, whereas the size of a MemoryImage is in
  // bytes.
  EXPECT_EQ(image->size(), 1u);
  EXPECT_TRUE(image->equals(image.raw()));
  RefCountedPtr<MandelbrotImage> empty(new MandelbrotImage(ResourceTypeId(2), &provider, 0, 5, 0, 0, 1, 40));
  EXPECT_EQ(empty->m_samples, nullptr);
  EXPECT_EQ(empty->row(0), nullptr);
  EXPECT_EQ(empty->hash(), 0u ^ 0u ^ 5u ^ 0u);
  EXPECT_FALSE(empty->equals(image.raw()));
  // equals compares hashes, not objects: another frame with the same hash is
  // equal, and the other side's hash is its own (virtual) answer.
  RefCountedPtr<MandelbrotImage> alsoEmpty(new MandelbrotImage(ResourceTypeId(2), &provider, 0, 5, 0, 0, 1, 40));
  EXPECT_TRUE(empty->equals(alsoEmpty.raw()));
  EXPECT_TRUE(alsoEmpty->equals(empty.raw()));
  struct FixedHash : Resource {
    FixedHash(ResourceProvider* creator, std::uint32_t h) : Resource(ResourceTypeId(7), creator), value(h) {}
    std::uint32_t hash() const override { return value; }
    std::uint32_t value;
  };
  RefCountedPtr<Resource> same(new FixedHash(&provider, image->hash()));
  RefCountedPtr<Resource> other(new FixedHash(&provider, image->hash() ^ 1u));
  // The types differ, 2 against 7, and the answer is still true, because only the hash is asked
  // for.
  EXPECT_TRUE(image->equals(same.raw()));
  EXPECT_FALSE(image->equals(other.raw()));
  EXPECT_FALSE(image->equals(nullptr));
}

TEST_F(ImageChainTest, PaletteEntryZeroAndConversionIndices) {
  PaletteImageProvider palette;
  // Converted images carry this type and not the source's, which is 2.
  palette.setImageType(ResourceTypeId(1));
  // The three channels are 128 + 127 times the sine of 0, 2 and 4, cut to whole numbers: 128,
  // 243.48 and 31.88 become 128, 243 and 31.
  EXPECT_EQ(palette.m_palette[0], (128u << 16) | (243u << 8) | 31u);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double sample;
    int index;  // -1: black
  };
  // Traced: 1.5 times 50 is 75, 21.0 times 50 is 1050, which wraps to 26, and 40.5 times 50 is
  // 2025, which wraps to 1001. Zero, negative and NaN samples turn black, while positive infinity
  // takes entry 0.
  const Case cases[] = {{0.01, 0}, {inf, 0}, {21.0, 26}, {40.5, 1001}, {1.5, 75},
                        {1e300, 0}, {0.0, -1}, {-0.5, -1}, {nan, -1}, {-inf, -1}};
  std::vector<double> values;
  for (const Case& c : cases) values.push_back(c.sample);
  RefCountedPtr<Resource> source(new SampleFrame(&palette, values));
  std::int32_t status = -1;
  RefCountedPtr<MemoryImage> image(palette.convert(source, &status));
  ASSERT_TRUE(image.valid());
  EXPECT_EQ(status, PaletteImageProvider::kConverted);
  EXPECT_EQ(image->m_type, ResourceTypeId(1));
  EXPECT_EQ(image->m_creator, &palette);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Bytes leave the entry from the low end up, so entry 0 is stored as 31, 243, 128.
    const std::uint8_t* px = image->rowData(0) + 3 * i;
    const std::uint32_t colour = cases[i].index < 0 ? 0u : palette.m_palette[cases[i].index];
    EXPECT_EQ(px[0], colour & 0xFF) << "sample " << cases[i].sample;
    EXPECT_EQ(px[1], (colour >> 8) & 0xFF) << "sample " << cases[i].sample;
    EXPECT_EQ(px[2], (colour >> 16) & 0xFF) << "sample " << cases[i].sample;
  }
  // The row the shipped conversion takes for each sample.
  for (const Case& c : cases)
    EXPECT_EQ(pixelRow(c.sample), c.index < 0 ? PaletteImageProvider::kBlack : static_cast<std::uint32_t>(c.index))
        << "sample " << c.sample;
}

TEST_F(ImageChainTest, PaletteFollowsTheSinglePrecisionSteps) {
  PaletteImageProvider palette;
  // The step of 37 picks 28 entries, from 0 to 999, spread over the table.
  for (std::uint32_t i = 0; i < 1024; i += 37) {
    // The order of the roundings is part of the result: the angle and the scaling are float, the
    // sine is double and is cut back to float. Doing it all in double could move a channel by one
    // when it is truncated.
    const float a = static_cast<float>(i) * 0.03f;
    std::uint32_t channels[3];
    for (int c = 0; c < 3; ++c) {
      const float t = a + static_cast<float>(2 * c);
      const float s = static_cast<float>(std::sin(static_cast<double>(t)));
      const float v = s * 127.0f + 128.0f;
      // v runs from 1 to 255, so the cast to int drops the fraction and the mask changes nothing.
      channels[c] = static_cast<std::uint32_t>(static_cast<int>(v)) & 0xFF;
    }
    EXPECT_EQ(palette.m_palette[i], (channels[0] << 16) + (channels[1] << 8) + channels[2]) << "entry " << i;
  }
}

TEST_F(ImageChainTest, FullFrameGeometryAndTwoConversionsDiffer) {
  PaletteImageProvider palette;
  MandelbrotImageProvider provider;
  RefCountedPtr<Resource> frame(provider.createFrame(ResourceTypeId(2), 1));
  std::int32_t status = -1;
  RefCountedPtr<MemoryImage> a(palette.convert(frame, &status));
  RefCountedPtr<MemoryImage> b(palette.process(frame, &status));
  ASSERT_TRUE(a.valid() && b.valid());
  // 128 pixels of 3 bytes, with no padding at the end of the row.
  EXPECT_EQ(a->m_stride, 384u);
  EXPECT_EQ(a->size(), 128u * 384u);
  EXPECT_EQ(a->m_format, 2);
  EXPECT_EQ(a->m_depth, 3);
  EXPECT_NE(a->m_buffer.raw(), b->m_buffer.raw());
  // The bytes are the same, but each conversion makes its own buffer, and equality goes by the
  // buffer and not by its content.
  EXPECT_FALSE(a->equals(b.raw()));
  EXPECT_TRUE(a->equals(a.raw()));
  EXPECT_EQ(std::memcmp(a->pixels(), b->pixels(), a->size()), 0);  // process is convert
}

// Two in-memory images are equal when they share the pixel buffer and agree
// in stride, height and format; width and depth are not compared.
TEST_F(ImageChainTest, MemoryImagesAreEqualBySharedBufferStrideHeightAndFormat) {
  PaletteImageProvider palette;
  MandelbrotImageProvider provider;
  std::int32_t status = -1;
  RefCountedPtr<MemoryImage> a(palette.convert(RefCountedPtr<Resource>(provider.createFrame(ResourceTypeId(2), 1)), &status));
  RefCountedPtr<MemoryImage> elsewhere(palette.convert(RefCountedPtr<Resource>(provider.createFrame(ResourceTypeId(2), 1)), &status));
  ASSERT_TRUE(a.valid() && elsewhere.valid());
  struct Case {
    const char* change;
    void (*apply)(MemoryImage& b, const MemoryImage& other);
    bool equal;
  };
  const Case cases[] = {
      {"nothing", [](MemoryImage&, const MemoryImage&) {}, true},
      {"width", [](MemoryImage& b, const MemoryImage&) { b.m_width = 1; }, true},
      {"depth", [](MemoryImage& b, const MemoryImage&) { b.m_depth = 4; }, true},
      {"format", [](MemoryImage& b, const MemoryImage&) { b.m_format = 3; }, false},
      {"stride", [](MemoryImage& b, const MemoryImage&) { b.m_stride += 3; }, false},
      {"height", [](MemoryImage& b, const MemoryImage&) { b.m_height -= 1; }, false},
      {"buffer", [](MemoryImage& b, const MemoryImage& other) { b.m_buffer = other.m_buffer; }, false},
  };
  for (const Case& c : cases) {
    RefCountedPtr<MemoryImage> b(vrx::keepIfCounted(new (std::nothrow) MemoryImage(a->m_type, &palette)));
    ASSERT_TRUE(b.valid());
    b->m_format = a->m_format;
    b->m_depth = a->m_depth;
    // Assigning the holder shares the pixels instead of copying them; without this even the
    // unchanged case would be unequal.
    b->m_buffer = a->m_buffer;
    b->m_width = a->m_width;
    b->m_height = a->m_height;
    b->m_stride = a->m_stride;
    // b matches a in every compared field up to here, so the one change decides the answer. Asking
    // from both sides shows that equality is symmetric.
    c.apply(*b, *elsewhere);
    EXPECT_EQ(a->equals(b.raw()), c.equal) << "another " << c.change;
    EXPECT_EQ(b->equals(a.raw()), c.equal) << "another " << c.change;
  }
}

TEST_F(ImageChainTest, ConversionFailuresWriteNothingAndReportAStatus) {
  PaletteImageProvider palette;
  MandelbrotImageProvider provider;
  std::int32_t status = -1;
  EXPECT_FALSE(palette.convert(RefCountedPtr<Resource>(), &status).valid());
  EXPECT_EQ(status, PaletteImageProvider::kNoSource);

  // A frame without pixels is a valid resource with a null sample buffer, and gets a status apart
  // from the one for an empty source.
  RefCountedPtr<Resource> noSamples(new MandelbrotImage(ResourceTypeId(2), &provider, 0, 0, 0, 0, 1, 40));
  EXPECT_FALSE(palette.convert(noSamples, &status).valid());
  EXPECT_EQ(status, PaletteImageProvider::kNoSamples);

  RefCountedPtr<Resource> frame(provider.createFrame(ResourceTypeId(2), 3));
  // Allocations are counted from the call that arms the failure. The frame is therefore made
  // beforehand, so that its own allocations do not shift the numbers.
  for (int allocation : {1, 2}) {  // the image's counter block, then the pixel buffer object
    vrx_testing_failAllocation(allocation, false);
    // Set back so that the status of the first pass cannot satisfy the second.
    status = -1;
    EXPECT_FALSE(palette.convert(frame, &status).valid()) << "allocation " << allocation;
    EXPECT_EQ(status, PaletteImageProvider::kNoMemory);
  }
  vrx_testing_failAllocation(0, false);
  MandelbrotImageProvider mandelbrot;
  // The renderer's convert returns an empty holder without writing a status, so a caller cannot
  // tell this refusal from the status alone.
  status = 77;
  EXPECT_FALSE(mandelbrot.convert(frame, &status).valid());
  EXPECT_EQ(status, 77);  // left alone
}

// A provider that counts what it is asked to destroy.
struct CountingProvider : ResourceProvider {
  RefCountedPtr<Resource> convert(const RefCountedPtr<Resource>&, std::int32_t*) override {
    return RefCountedPtr<Resource>();
  }
  void destroy(Resource* resource) override {
    destroyed.push_back(resource);
    // The last release leaves the deletion to the creator, so a destroy that did not delete would
    // leak the resource. The recorded pointers dangle after this and serve for comparison only.
    delete resource;
  }
  std::vector<Resource*> destroyed;
};

TEST_F(ImageChainTest, FrameWithoutCounterBlockIsNotHandedOut) {
  MandelbrotImageProvider provider;
  vrx_testing_failAllocation(1, false);
  // A resource without its counter block cannot be counted, so holders would not free it.
  // createFrame therefore returns an empty holder.
  EXPECT_FALSE(provider.createFrame(ResourceTypeId(2), 1).valid());
}

TEST_F(ImageChainTest, LastReleaseDestroysThroughTheCreatorOnce) {
  CountingProvider creator;
  Resource* raw = new MandelbrotImage(ResourceTypeId(2), &creator, 4, 4, 0, 0, 1, 3);
  {
    RefCountedPtr<Resource> a(raw);
    RefCountedPtr<Resource> b(a);
  }
  // One entry after two holders shows that only the last release reached the creator.
  EXPECT_EQ(creator.destroyed, (std::vector<Resource*>{raw}));
  MandelbrotImageProvider provider;
  // Both providers have to accept null, just as delete does.
  provider.destroy(nullptr);
  PaletteImageProvider palette;
  palette.destroy(nullptr);
}

TEST_F(ImageChainTest, BaseResourceAnswers) {
  CountingProvider creator;
  RefCountedPtr<Resource> base(new Resource(ResourceTypeId(), &creator));
  EXPECT_EQ(base->hash(), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base.raw())));
  EXPECT_EQ(base->size(), 1u);
  // The base class answers false even for itself, unlike MandelbrotImage, so a resource type that
  // wants equality must override equals.
  EXPECT_FALSE(base->equals(base.raw()));
  // A default type id is invalid while id 0 is valid, so zero cannot serve as a mark for no type.
  EXPECT_FALSE(base->m_type.valid());
  EXPECT_TRUE(ResourceTypeId(0).valid());
  std::int32_t status = 0;
  // CountingProvider overrides only convert and destroy, so process and isEnabled here are the
  // answers of the base provider.
  EXPECT_FALSE(creator.process(base, &status).valid());
  EXPECT_TRUE(creator.isEnabled());
}

}  // namespace
