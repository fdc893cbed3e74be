/*
 * Reads PNG files into packed 8-bit RGB, caches the decoded pictures, and encodes pictures to
 * memory or to a file through libpng. Reading loads the whole file first and decodes from that
 * buffer. Both encoding routes share one encode function and differ in the sink that takes the
 * bytes. libpng errors come back by longjmp, so objects with destructors are made before setjmp
 * and each exit destroys the png structs. Functions that fail return false or null and put a
 * message naming the path or picture in error, which must not be null.
 */
#include "vrx/host/PngFile.h"

#include "vrx/host/FileRead.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vrx {
namespace host {

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

namespace {
// libpng reports through these instead of printing to stderr: an error ends
// the decode (longjmp back into readPng), which names the file in one line;
// warnings about ancillary data change nothing and are dropped.
void pngError(png_structp png, png_const_charp message) {
  auto* why = static_cast<std::string*>(png_get_error_ptr(png));
  if (why != nullptr && message != nullptr) *why = message;
  // libpng does not allow an error handler to return, so control must leave by the jump, to the
  // setjmp in readPng or encode.
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// The offset starts at 8 and never passes the size, so the subtraction in readFromMemory cannot
// wrap.
struct MemoryReader {
  const std::string* bytes;
  std::size_t offset;
};
void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // With 100 bytes and offset 90, a request for 12 exceeds the 10 left and fails. png_error does
  // not return, so the copy below is not reached.
  if (length > reader->bytes->size() - reader->offset) png_error(png, "file ends inside the image data");
  std::memcpy(out, reader->bytes->data() + reader->offset, length);
  reader->offset += length;
}
}  // namespace

// The picture is built in a local and moved out at the end, so on failure *image is unchanged.
bool readPng(const std::string& path, RgbImage* image, std::string* error) {
  std::string bytes;
  if (readRegularFile(path, kMaxPngFileBytes, &bytes, error) != FileProblem::kNone) return false;
  // The length is tested first, as png_sig_cmp reads eight bytes.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    *error = path + ": not a PNG file";
    return false;
  }
  std::string why;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, &pngError, &pngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = path + ": out of memory";
    return false;
  }
  // The rows live outside the jump scope, so no destructor is skipped.
  std::vector<png_bytep> rows;
  RgbImage out;
  MemoryReader reader{&bytes, 8};
  // Returns 0 on the direct call; a libpng error below comes back here with a nonzero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = path + ": damaged PNG data";
    return false;
  }
  png_set_read_fn(png, &reader, &readFromMemory);
  // The reader starts behind the eight signature bytes, so libpng must be told not to expect them.
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass. Checked before any
  // pixel memory is taken.
  if (static_cast<std::uint64_t>(width) * height > kMaxPngPixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = path + ": image larger than " + std::to_string(kMaxPngPixels) + " pixels";
    return false;
  }
  // Whatever the stored format, deliver 8-bit RGB.
  png_set_expand(png);
  png_set_strip_16(png);
  // Expanding can turn transparency data into an alpha channel, which this drops again.
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers below are width * 3 bytes apart, so libpng must write exactly that much per
  // row. The updated info gives the size after the conversions, for example 30 bytes at width 10.
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = path + ": unsupported PNG pixel format";
    return false;
  }
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  rows.resize(height);
  // The pointers lead into out.rgb, which must not be resized until the read is done.
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.rgb.data() + static_cast<std::size_t>(y) * width * 3;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  *image = std::move(out);
  return true;
}

// A cached picture is reused only while both size and modification time match. A failed decode is
// not remembered, so the next call tries again. The caller passes an empty error string.
std::shared_ptr<const RgbImage> PngCache::read(const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
    const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto it = m_entries.find(path);
    if (it != m_entries.end() && it->second.size == static_cast<std::uint64_t>(st.st_size) &&
        it->second.modifiedNs == modified)
      return it->second.image;
    auto image = std::make_shared<RgbImage>();
    ++m_decodes;
    if (!readPng(path, image.get(), error)) {
      m_entries.erase(path);
      return nullptr;
    }
    m_entries[path] = Entry{static_cast<std::uint64_t>(st.st_size), modified, image};
    return image;
  }
  // Not a regular file, or none: readPng says which.
  m_entries.erase(path);
  RgbImage ignored;
  ++m_decodes;
  readPng(path, &ignored, error);
  // If a readable file appears between stat and readPng, no message is set, yet the result is
  // still null; this supplies one.
  if (error->empty()) *error = path + ": cannot be read";
  return nullptr;
}

namespace {

// Encodes `image` through libpng, handing the bytes to `sink`; false with
// `what` + the reason in `error`.
bool hasPixels(const RgbImage& image) {
  // encode derives its row pointers from width and height, so the buffer must match them: 2 by 3
  // pixels need 18 bytes.
  return image.width != 0 && image.height != 0 &&
         image.rgb.size() == static_cast<std::size_t>(image.width) * image.height * 3;
}

png_voidp takeBlock(png_structp png, png_alloc_size_t size);
void giveBackBlock(png_structp png, png_voidp data);

bool encode(const RgbImage& image, const std::string& what, void (*sink)(png_structp, png_bytep, png_size_t),
            void* sinkContext, PngSpeed speed, std::string* error, PngEncoder::Memory* memory = nullptr) {
  if (!hasPixels(image)) {
    *error = what + ": no pixels to write";
    return false;
  }
  std::string why;
  // With a Memory, libpng takes its blocks through the two callbacks; without one it uses its own
  // allocator.
  png_structp png = memory == nullptr ? png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, &pngError, &pngWarning)
                                      : png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &why, &pngError, &pngWarning,
                                                                  memory, &takeBlock, &giveBackBlock);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *error = what + ": out of memory";
    return false;
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = what + ": write failed";
    return false;
  }
  // The empty flush function is needed: given null, libpng would use its default, which treats the
  // context as a FILE, and here it may be a string.
  png_set_write_fn(png, sinkContext, sink, [](png_structp) {});
  // Trades file size for speed: lowest compression level above none, and no row filtering.
  if (speed == PngSpeed::kFast) {
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  }
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Blocks libpng and zlib gave back, kept for the next image of the same
// sizes. The table is reserved up front: its callbacks run inside C code,
// where nothing may throw.
struct PngEncoder::Memory {
  static constexpr std::size_t kMostBlocks = 32;  // one image takes about ten
  struct Block {
    void* data;
    std::size_t size;
    bool taken;
  };
  Memory() { blocks.reserve(kMostBlocks); }
  // Frees blocks whether or not they are marked taken, so the png structs must be destroyed before
  // this runs; encode does that on each exit.
  ~Memory() {
    for (const Block& block : blocks) std::free(block.data);
  }
  std::vector<Block> blocks;
};

namespace {

png_voidp takeBlock(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngEncoder::Memory*>(png_get_mem_ptr(png));
  for (PngEncoder::Memory::Block& block : memory->blocks) {
    // Only an exact size matches, so a kept block is never too small or wastefully large.
    if (!block.taken && block.size == size) {
      block.taken = true;
      return block.data;
    }
  }
  void* data = std::malloc(size);
  // Once the table is full, a block is handed out without being recorded, and giveBackBlock frees
  // it. Staying within the reserved capacity means push_back does not allocate.
  if (data != nullptr && memory->blocks.size() < PngEncoder::Memory::kMostBlocks)
    memory->blocks.push_back({data, size, true});
  return data;
}

void giveBackBlock(png_structp png, png_voidp data) {
  auto* memory = static_cast<PngEncoder::Memory*>(png_get_mem_ptr(png));
  for (PngEncoder::Memory::Block& block : memory->blocks) {
    if (block.data == data) {
      block.taken = false;
      return;
    }
  }
  std::free(data);
}

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

PngEncoder::PngEncoder() = default;  // nothing taken until the first image
PngEncoder::~PngEncoder() = default;

// Reuses the kept blocks from one picture to the next. They have no lock, so one encoder must
// serve one call at a time.
bool PngEncoder::encode(const RgbImage& image, std::string* bytes, std::string* error, PngSpeed speed) {
  if (!m_memory) {
    try {
      m_memory.reset(new Memory);
    } catch (const std::bad_alloc&) {  // then without kept blocks, as encodePng
    }
  }
  bytes->clear();
  // Qualified, because the member function's own name hides the free one.
  return vrx::host::encode(image, "image", &appendToString, bytes, speed, error, m_memory.get());
}

bool writePng(const std::string& path, const RgbImage& image, std::string* error, PngSpeed speed) {
  if (!hasPixels(image)) {  // refused before any file exists
    *error = path + ": no pixels to write";
    return false;
  }
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    *error = path + ": cannot be created";
    return false;
  }
  auto toFile = [](png_structp png, png_bytep data, png_size_t length) {
    // A short write, such as on a full disk, ends the encoding through the error jump.
    if (std::fwrite(data, 1, length, static_cast<std::FILE*>(png_get_io_ptr(png))) != length) png_error(png, "short write");
  };
  if (!encode(image, path, toFile, file.get(), speed, error)) return false;
  // Buffered bytes may fail only when flushed, and FileCloser ignores the result of fclose, so
  // this is where such an error is caught.
  if (std::fflush(file.get()) != 0) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

bool encodePng(const RgbImage& image, std::string* bytes, std::string* error, PngSpeed speed) {
  bytes->clear();
  return encode(image, "image", &appendToString, bytes, speed, error);
}

bool writeFileBytes(const std::string& path, const std::string& bytes, std::string* error) {
  // Made exclusively, so an existing name (a link an earlier run left) is
  // replaced, not written through; the unlink only when there is one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // Tries once more only if the name existed and could be removed; other errors fall through to
  // the message.
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": cannot be created";
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part: of 10 bytes it takes 6, done becomes 6 and the next round offers
    // 4. An interrupted call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // close comes first in the condition, so the descriptor is closed even after a short write.
  if (::close(fd) != 0 || done != bytes.size()) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

}  // namespace host
}  // namespace vrx
