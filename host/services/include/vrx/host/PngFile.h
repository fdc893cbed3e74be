// PNG reading and writing for the stand-in host (8-bit RGB in memory).
#ifndef VRX_HOST_PNGFILE_H
#define VRX_HOST_PNGFILE_H

#include <cstdint>
#include <map>
#include <memory>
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

// Decoded PNG files by path. A file is decoded again when its size or its
// modification time changed; a file that cannot be read is not kept. Main
// task only (the resourcer's).
class PngCache {
 public:
  // The pixels of the file at `path`, or null with `error` set.
  std::shared_ptr<const RgbImage> read(const std::string& path, std::string* error);
  std::uint64_t decodes() const { return m_decodes; }

 private:
  struct Entry {
    std::uint64_t size;
    std::int64_t modifiedNs;
    std::shared_ptr<const RgbImage> image;
  };
  std::map<std::string, Entry> m_entries;
  std::uint64_t m_decodes = 0;
};
// How an image is compressed: small files (zlib's default level, libpng's
// filter choice) or fast (level 1, no filter: a Mandelbrot frame in about a
// sixth of the time, and no larger; a flat picture much larger). The pixels
// are the same either way.
enum class PngSpeed { kSmall, kFast };
bool writePng(const std::string& path, const RgbImage& image, std::string* error, PngSpeed speed = PngSpeed::kSmall);
// The same PNG bytes in memory.
bool encodePng(const RgbImage& image, std::string* bytes, std::string* error, PngSpeed speed = PngSpeed::kSmall);

// encodePng for one image after another, keeping libpng's and zlib's working
// memory (some 300 KB an image, taken and given back in the same sizes each
// time) from one to the next: given back to the C allocator it is returned to
// the kernel and faulted in again, zeroed, for the next image, which cost
// about a fifth of a fast encode of a 128 x 128 frame (and two thirds of a
// stored one). The bytes are those of encodePng. One thread at a time.
class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;
  bool encode(const RgbImage& image, std::string* bytes, std::string* error, PngSpeed speed = PngSpeed::kSmall);

  struct Memory;  // the kept blocks

 private:
  std::unique_ptr<Memory> m_memory;
};

// Makes `path` anew with `bytes` in it: a file of that name is replaced, never
// written through (it may be a second name of another file).
bool writeFileBytes(const std::string& path, const std::string& bytes, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
