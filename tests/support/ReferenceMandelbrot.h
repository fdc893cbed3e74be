// The render written out plainly, as the reference the shipped renderer must
// match bit for bit: the modulus is the hypotenuse, taken on every iteration.
#ifndef VRX_TESTS_REFERENCEMANDELBROT_H
#define VRX_TESTS_REFERENCEMANDELBROT_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace vrx {
namespace test {

inline std::vector<double> referenceFrame(std::uint32_t frame) {
  const std::uint32_t width = 128, height = 128, iterations = 40;
  std::uint32_t phase = frame % 80;
  if (phase > 40) phase = 40 - (phase % 40);
  const double zoom = std::pow(1.2, static_cast<double>(phase) / 2.0) + 2.0;
  const double cx = -0.15550494345, cy = 0.65017043818;
  const double halfX = static_cast<double>(width) / zoom, halfY = static_cast<double>(height) / zoom;
  const double xMin = cx - halfX, xMax = halfX + cx, yMin = cy - halfY, yMax = halfY + cy;
  const double L = static_cast<double>(std::log(2.0f));
  const double stepX = (1.0 / (static_cast<double>(width) - 1.0)) * (xMax - xMin);
  const double stepY = (1.0 / (static_cast<double>(height) - 1.0)) * (yMax - yMin);
  std::vector<double> samples;
  samples.reserve(width * height);
  for (std::uint32_t r = 0; r < height; ++r) {
    const double y = static_cast<double>(r) * stepY + yMin;
    for (std::uint32_t k = 0; k < width; ++k) {
      const double x = static_cast<double>(k) * stepX + xMin;
      double re = 0.0, im = 0.0;
      std::uint32_t j = 0;
      while (j < iterations && std::hypot(re, im) < 20.0) {
        const double nre = re * re - im * im;
        const double nim = re * im + im * re;
        re = nre + x;
        im = nim + y;
        ++j;
      }
      samples.push_back(static_cast<double>(j) - std::log(std::log(std::hypot(re, im)) / L));
    }
  }
  return samples;
}

}  // namespace test
}  // namespace vrx

#endif
