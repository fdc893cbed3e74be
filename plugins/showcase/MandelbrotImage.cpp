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
  return RefCountedPtr<MandelbrotImage>(vrx::keepIfCounted(
      new (std::nothrow) MandelbrotImage(type, this, kSize, kSize, kCentreX, kCentreY, frameZoom(frame), kIterations)));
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

namespace {

// |z|^2 is computed within a few units in the last place, so below kSure
// |z| < 20 holds for certain and above kSureNot |z| >= 20 does; only between
// them, where rounding could tip the comparison, is the hypotenuse asked.
constexpr double kSure = 400.0 * (1.0 - 1e-12);
constexpr double kSureNot = 400.0 * (1.0 + 1e-12);

// The orbit of one pixel. Every step performs the written operations in the
// written order, so the samples have the bits of the plain formula.
struct Orbit {
  double x, re, im, re2, im2;
  std::uint32_t j;

  // z = 0, then the first step, whose test (|0| < 20) always passes:
  // z = 0*0 + c, written with the same additions of zero.
  void start(double cx, double y, std::uint32_t iterations) {
    x = cx;
    re = im = re2 = im2 = 0.0;
    j = 0;
    if (iterations == 0) return;
    re = 0.0 + x;
    im = 0.0 + y;
    re2 = re * re;
    im2 = im * im;
    j = 1;
  }
  // The loop test: count first, then |z| < 20 (strict).
  bool running(std::uint32_t iterations) const {
    if (j >= iterations) return false;
    const double s = re2 + im2;
    return s < kSure || (!(s > kSureNot) && std::hypot(re, im) < 20.0);
  }
  void step(double y) {
    const double cross = re * im;
    re = (re2 - im2) + x;
    im = (cross + cross) + y;  // re*im + im*re: the two products are one number
    re2 = re * re;
    im2 = im * im;
    ++j;
  }
  double sample(double L) const { return static_cast<double>(j) - std::log(std::log(std::hypot(re, im)) / L); }
};

}  // namespace

// The loop test is decided on the squared modulus the step computes anyway
// (see Orbit), and two neighbouring pixels iterate side by side: their orbits
// are independent chains of multiply-add latency that the processor overlaps.
//
// The final formula, j - log(log(|z|) / L), runs over a whole row in three
// passes (every hypot, then every first log and division, then every second
// log and subtraction), so that no library call waits for the one before it.
// Each pixel still sees the same operations on the same values in the same
// order, so the samples keep the plain formula's bits. Without room for the
// row's orbits (host memory) the formula runs pixel by pixel.
void MandelbrotImage::render(double xMin, double xMax, double yMin, double yMax, std::uint32_t iterations) {
  const double L = static_cast<double>(0.693147180559945309417f);  // ln 2 in single precision
  const double stepX = (1.0 / (static_cast<double>(m_width) - 1.0)) * (xMax - xMin);
  const double stepY = (1.0 / (static_cast<double>(m_height) - 1.0)) * (yMax - yMin);
  struct Escaped {
    double re, im, j;
  };
  // nothrow: the out-of-memory sweep fails it, and the pixel-by-pixel path runs.
  Escaped* row = new (std::nothrow) Escaped[m_width];
  double* out = m_samples;
  for (std::uint32_t r = 0; r < m_height; ++r, out += m_width) {
    const double y = static_cast<double>(r) * stepY + yMin;
    auto finish = [&](std::uint32_t k, const Orbit& o) {
      if (row != nullptr) {
        row[k] = Escaped{o.re, o.im, static_cast<double>(o.j)};
      } else {
        out[k] = o.sample(L);
      }
    };
    std::uint32_t k = 0;
    for (; k + 1 < m_width; k += 2) {
      Orbit a, b;
      a.start(static_cast<double>(k) * stepX + xMin, y, iterations);
      b.start(static_cast<double>(k + 1) * stepX + xMin, y, iterations);
      bool runA = a.running(iterations), runB = b.running(iterations);
      while (runA && runB) {
        a.step(y);
        b.step(y);
        runA = a.running(iterations);
        runB = b.running(iterations);
      }
      for (; runA; runA = a.running(iterations)) a.step(y);
      for (; runB; runB = b.running(iterations)) b.step(y);
      finish(k, a);
      finish(k + 1, b);
    }
    if (k < m_width) {
      Orbit a;
      a.start(static_cast<double>(k) * stepX + xMin, y, iterations);
      while (a.running(iterations)) a.step(y);
      finish(k, a);
    }
    if (row == nullptr) continue;
    for (std::uint32_t i = 0; i < m_width; ++i) out[i] = std::hypot(row[i].re, row[i].im);
    for (std::uint32_t i = 0; i < m_width; ++i) out[i] = std::log(out[i]) / L;
    for (std::uint32_t i = 0; i < m_width; ++i) out[i] = row[i].j - std::log(out[i]);
  }
  delete[] row;
}

}  // namespace showcase
