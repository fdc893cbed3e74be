// PNG reading and writing for the stand-in host (8-bit RGB in memory).
#ifndef VRX_HOST_PNGFILE_H
#define VRX_HOST_PNGFILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace vrx {
namespace host {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows top first, 3 bytes per pixel
};

// Images above this many pixels are refused when read.
constexpr std::uint64_t kMaxPngPixels = 16u << 20;
constexpr std::size_t kMaxPngFileBytes = 64u << 20;

bool readPng(const std::string& path, RgbImage* image, std::string* error);
bool writePng(const std::string& path, const RgbImage& image, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
