// The showcase's resource objects and providers.
//
// MandelbrotImage: 128 x 128 smooth escape counts (doubles) of one animation
// frame, rendered once in its constructor. MandelbrotImageProvider makes
// them and destroys them when the resourcer drops its last reference.
// PaletteImageProvider converts a MandelbrotImage into a 24-bit MemoryImage
// through a 1024-entry sine palette; it is the converter the resourcer calls.
//
// Both providers live inside the showcase runnable; resource objects name
// them as their creator, so the runnable must outlive every such object.
// Conversions read only constant data and may run on any thread.
#ifndef SHOWCASE_IMAGERESOURCES_H
#define SHOWCASE_IMAGERESOURCES_H

#include <cstdint>

#include "vrx/resourcer/MemoryImage.h"
#include "vrx/resourcer/Resource.h"

namespace showcase {

using vrx::RefCountedPtr;
using vrx::resourcer::Resource;
using vrx::resourcer::ResourceProvider;
using vrx::resourcer::ResourceTypeId;

class MandelbrotImage : public Resource {
 public:
  MandelbrotImage(ResourceTypeId type, ResourceProvider* creator, std::uint32_t width, std::uint32_t height,
                  double centreX, double centreY, double zoom, std::uint32_t iterations);
  ~MandelbrotImage() override;

  std::uint32_t hash() const override;
  std::uint32_t size() const override { return 1; }
  bool equals(const Resource* other) const override { return other != nullptr && hash() == other->hash(); }

  void render(double xMin, double xMax, double yMin, double yMax, std::uint32_t iterations);
  // First sample of row r, or null when there are no samples.
  const double* row(std::uint32_t r) const { return m_samples != nullptr ? m_samples + r * m_width : nullptr; }

  std::uint32_t m_width;
  std::uint32_t m_height;
  std::uint32_t m_count;
  double* m_samples;  // malloc'd, m_count samples, row-major
};

// Zoom of a frame on the 80-frame triangle schedule: 3.0 at phase 0 up to
// 1.2^20 + 2 at phase 40.
double frameZoom(std::uint32_t frame);

class MandelbrotImageProvider : public ResourceProvider {
 public:
  static constexpr std::uint32_t kSize = 128;
  static constexpr std::uint32_t kIterations = 40;
  static constexpr double kCentreX = -0.15550494345;
  static constexpr double kCentreY = 0.65017043818;

  // Never converts: the provider only makes and destroys frames.
  RefCountedPtr<Resource> convert(const RefCountedPtr<Resource>&, std::int32_t*) override {
    return RefCountedPtr<Resource>();
  }
  void destroy(Resource* resource) override { delete resource; }

  // A new frame, or empty when it cannot be allocated.
  RefCountedPtr<MandelbrotImage> createFrame(ResourceTypeId type, std::uint32_t frame);
};

class PaletteImageProvider : public ResourceProvider {
 public:
  // Status codes of convert.
  static constexpr std::int32_t kConverted = vrx::resourcer::kResourceOk;
  static constexpr std::int32_t kNoSource = vrx::resourcer::kResourceNoContent;
  static constexpr std::int32_t kNoSamples = vrx::resourcer::kResourceNoSamples;
  static constexpr std::int32_t kNoMemory = vrx::resourcer::kResourceNoMemory;
  static constexpr std::uint32_t kPaletteSize = 1024;

  PaletteImageProvider();

  void setImageType(ResourceTypeId type) { m_imageType = type; }
  RefCountedPtr<Resource> convert(const RefCountedPtr<Resource>& source, std::int32_t* status) override;
  void destroy(Resource* resource) override { delete resource; }

  static constexpr std::uint32_t kBlack = kPaletteSize;  // row of m_pixel for samples not above zero

  std::uint32_t m_palette[kPaletteSize];  // 0x00RRGGBB
  // The palette as stored pixels: blue, green, red, 0; row kBlack is black.
  std::uint8_t m_pixel[kPaletteSize + 1][4];
  ResourceTypeId m_imageType;
};

// Row of the palette's pixel table for one sample: kBlack for samples that
// are not above zero (NaN included), else the palette index trunc(v * 50)
// mod 1024, an infinite or out-of-range product truncating to the minimum
// 64-bit integer (index 0). Written without branches: the comparisons pick
// values, so that the conversion loop runs at the speed of its loads and
// stores whatever the samples are.
inline std::uint32_t pixelRow(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63; v > 0 makes v * 50 positive
  const double scaled = v * 50.0;
  const bool above = v > 0;
  // Out-of-range products (infinity included) truncate to the minimum
  // integer, whose low ten bits are 0: the same as converting 0.
  const double inRange = (above && scaled < kLimit) ? scaled : 0.0;
  const std::uint32_t index =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(inRange)) & 1023u);
  return above ? index : PaletteImageProvider::kBlack;
}

}  // namespace showcase

#endif
