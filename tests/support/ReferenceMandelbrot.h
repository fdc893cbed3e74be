// The render and the palette conversion written out plainly, as the
// references the shipped code must match bit for bit: the modulus is the
// hypotenuse, taken on every iteration.
#ifndef VRX_TESTS_REFERENCEMANDELBROT_H
#define VRX_TESTS_REFERENCEMANDELBROT_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace vrx {
namespace test {

// Samples of a width x height view, row-major.
inline std::vector<double> referenceRender(std::uint32_t width, std::uint32_t height, double xMin, double xMax,
                                           double yMin, double yMax, std::uint32_t iterations) {
  const double L = static_cast<double>(std::log(2.0f));
  const double stepX = (1.0 / (static_cast<double>(width) - 1.0)) * (xMax - xMin);
  const double stepY = (1.0 / (static_cast<double>(height) - 1.0)) * (yMax - yMin);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(width) * height);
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

// Samples of one frame of the showcase's 80-frame zoom.
inline std::vector<double> referenceFrame(std::uint32_t frame) {
  const std::uint32_t width = 128, height = 128;
  std::uint32_t phase = frame % 80;
  if (phase > 40) phase = 40 - (phase % 40);
  const double zoom = std::pow(1.2, static_cast<double>(phase) / 2.0) + 2.0;
  const double cx = -0.15550494345, cy = 0.65017043818;
  const double halfX = static_cast<double>(width) / zoom, halfY = static_cast<double>(height) / zoom;
  return referenceRender(width, height, cx - halfX, halfX + cx, cy - halfY, halfY + cy, 40);
}

// The palette conversion written out plainly: black for samples not above
// zero, else entry trunc(v * 50) mod 1024 (an out-of-range product, infinity
// included, gives entry 0), stored blue, green, red.
inline std::vector<std::uint8_t> referenceConversion(const double* samples, std::size_t count,
                                                     const std::uint32_t* palette) {
  std::vector<std::uint8_t> out;
  out.reserve(count * 3);
  for (std::size_t k = 0; k < count; ++k) {
    const double v = samples[k];
    std::uint32_t colour = 0;
    if (v > 0) {
      const double scaled = v * 50.0;
      const std::uint32_t index =
          scaled < 9223372036854775808.0 ? static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled) & 1023) : 0u;
      colour = palette[index];
    }
    out.push_back(static_cast<std::uint8_t>(colour & 0xFF));
    out.push_back(static_cast<std::uint8_t>((colour >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((colour >> 16) & 0xFF));
  }
  return out;
}

}  // namespace test
}  // namespace vrx

#endif
