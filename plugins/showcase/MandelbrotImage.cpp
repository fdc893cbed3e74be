#include <cmath>
#include <cstdlib>
#include <new>

#include "ImageResources.h"

namespace showcase {

double frameZoom(std::uint32_t frame) {
  std::uint32_t phase = frame % 80u;
  if (phase > 40u) phase = 40u - (phase % 40u);
  return std::pow(1.2, static_cast<double>(phase) / 2.0) + 2.0;
}

RefCountedPtr<MandelbrotImage> MandelbrotImageProvider::createFrame(ResourceTypeId type, std::uint32_t frame) {
  MandelbrotImage* made =
      new (std::nothrow) MandelbrotImage(type, this, kSize, kSize, kCentreX, kCentreY, frameZoom(frame), kIterations);
  if (made != nullptr && !made->m_weakCounter.valid()) {  // no counter block: it cannot be shared
    delete made;
    made = nullptr;
  }
  return RefCountedPtr<MandelbrotImage>(made);
}

MandelbrotImage::MandelbrotImage(ResourceTypeId type, ResourceProvider* creator, std::uint32_t width,
                                 std::uint32_t height, double centreX, double centreY, double zoom,
                                 std::uint32_t iterations)
    : Resource(type, creator), m_width(width), m_height(height), m_count(width * height), m_samples(nullptr) {
  if (m_count == 0) return;
  m_samples = static_cast<double*>(std::malloc(static_cast<std::size_t>(m_count) * sizeof(double)));
  if (m_samples == nullptr) return;
  const double halfX = static_cast<double>(width) / zoom;
  const double halfY = static_cast<double>(height) / zoom;
  render(centreX - halfX, halfX + centreX, centreY - halfY, halfY + centreY, iterations);
}

MandelbrotImage::~MandelbrotImage() { std::free(m_samples); }

std::uint32_t MandelbrotImage::hash() const {
  const std::uint32_t address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m_samples));
  return address ^ m_width ^ m_height ^ (m_height != 0 ? m_count / m_height : 0u);
}

// The escape test |z| < 20 is decided on the squared modulus, which costs two
// products the iteration needs anyway; only a squared modulus within a hair
// of 400, where rounding could tip the comparison, asks the overflow-safe
// hypotenuse. The iteration itself keeps the written operations and order,
// so every sample has the bits of the plain formula.
void MandelbrotImage::render(double xMin, double xMax, double yMin, double yMax, std::uint32_t iterations) {
  const double L = static_cast<double>(0.693147180559945309417f);  // ln 2 in single precision
  const double stepX = (1.0 / (static_cast<double>(m_width) - 1.0)) * (xMax - xMin);
  const double stepY = (1.0 / (static_cast<double>(m_height) - 1.0)) * (yMax - yMin);
  // |z|^2 is computed within a few units in the last place, so below kSure
  // |z| < 20 for certain and above kSureNot |z| >= 20 for certain.
  constexpr double kSure = 400.0 * (1.0 - 1e-12);
  constexpr double kSureNot = 400.0 * (1.0 + 1e-12);
  double* out = m_samples;
  for (std::uint32_t r = 0; r < m_height; ++r) {
    const double y = static_cast<double>(r) * stepY + yMin;
    for (std::uint32_t k = 0; k < m_width; ++k) {
      const double x = static_cast<double>(k) * stepX + xMin;
      double re = 0.0, im = 0.0;
      double re2 = 0.0, im2 = 0.0;
      std::uint32_t j = 0;
      if (iterations > 0) {
        // The first step from z = 0 (whose test always passes): z = 0*0 + c,
        // written with the same additions of zero.
        re = 0.0 + x;
        im = 0.0 + y;
        re2 = re * re;
        im2 = im * im;
        j = 1;
      }
      while (j < iterations) {
        const double s = re2 + im2;
        if (!(s < kSure) && (s > kSureNot || !(std::hypot(re, im) < 20.0))) break;
        const double cross = re * im;
        re = (re2 - im2) + x;
        im = (cross + cross) + y;  // re*im + im*re: the two products are the same number
        re2 = re * re;
        im2 = im * im;
        ++j;
      }
      *out++ = static_cast<double>(j) - std::log(std::log(std::hypot(re, im)) / L);
    }
  }
}

}  // namespace showcase
