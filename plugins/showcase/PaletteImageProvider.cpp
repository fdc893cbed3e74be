#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "ImageResources.h"

namespace showcase {

namespace {

// One channel from one phase, every step narrowed to single precision.
std::uint32_t channel(float phase) {
  const float s = static_cast<float>(std::sin(static_cast<double>(phase)));
  float v = s * 127.0f;
  v = v + 128.0f;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) & 0xFFu;
}

}  // namespace

PaletteImageProvider::PaletteImageProvider() {
  for (std::uint32_t i = 0; i < kPaletteSize; ++i) {
    const float a = static_cast<float>(i) * 0.03f;
    const std::uint32_t red = channel(a + 0.0f);
    const std::uint32_t green = channel(a + 2.0f);
    const std::uint32_t blue = channel(a + 4.0f);
    m_palette[i] = (red << 16) + (green << 8) + blue;
    m_pixel[i][0] = static_cast<std::uint8_t>(blue);
    m_pixel[i][1] = static_cast<std::uint8_t>(green);
    m_pixel[i][2] = static_cast<std::uint8_t>(red);
    m_pixel[i][3] = 0;
  }
  for (std::uint8_t& byte : m_pixel[kBlack]) byte = 0;
}

RefCountedPtr<Resource> PaletteImageProvider::convert(const RefCountedPtr<Resource>& source, std::int32_t* status) {
  std::int32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  const RefCountedPtr<MandelbrotImage> frame(source);  // no type check: registered for this type only
  if (!frame.valid()) {
    *status = kNoSource;
    return RefCountedPtr<Resource>();
  }
  if (frame->m_samples == nullptr) {
    *status = kNoSamples;
    return RefCountedPtr<Resource>();
  }
  const std::uint32_t width = frame->m_width;
  const std::uint32_t height = frame->m_height;
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * 3u;
  vrx::resourcer::MemoryImage* made =
      bytes <= 0xFFFFFFFFu ? vrx::keepIfCounted(new (std::nothrow) vrx::resourcer::MemoryImage(m_imageType, this))
                           : nullptr;
  // From here on the holder owns the image: a failure below releases it
  // through this provider's destroy.
  const RefCountedPtr<vrx::resourcer::MemoryImage> image(made);
  if (!image.valid()) {
    *status = kNoMemory;
    return RefCountedPtr<Resource>();
  }
  image->m_format = 2;
  image->m_depth = 3;
  image->m_buffer = RefCountedPtr<vrx::resourcer::PixelBuffer>(
      new vrx::resourcer::PixelBuffer(static_cast<std::uint32_t>(bytes)));
  if (!image->m_buffer.valid() || image->m_buffer->m_data == nullptr) {
    *status = kNoMemory;
    return RefCountedPtr<Resource>();
  }
  image->m_width = width;
  image->m_height = height;
  image->m_stride = width * 3u;
  // Rows are packed (stride = 3 * width) and samples are row-major, so the
  // frame is one run of pixels. Each pixel is stored as four bytes, the
  // fourth overwritten by the next pixel; the last pixel gets its three.
  const std::uint64_t count = static_cast<std::uint64_t>(width) * height;
  const double* in = frame->m_samples;
  std::uint8_t* out = image->pixels();
  for (std::uint64_t k = 0; k + 1 < count; ++k) std::memcpy(out + 3 * k, m_pixel[pixelRow(in[k])], 4);
  if (count > 0) std::memcpy(out + 3 * (count - 1), m_pixel[pixelRow(in[count - 1])], 3);
  *status = kConverted;
  return RefCountedPtr<Resource>(image);
}

}  // namespace showcase
