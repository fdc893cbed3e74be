// MemoryImage: the framework's in-memory image, whose members the host reads.
// Pixel data is m_height rows of m_stride bytes, row 0 first; with depth 3
// each pixel is blue, green, red. The pixels live in a counted PixelBuffer
// (host allocation) whose bytes come from the array allocation.
#ifndef VRX_RESOURCER_MEMORYIMAGE_H
#define VRX_RESOURCER_MEMORYIMAGE_H

#include <cstdint>
#include <new>

#include "vrx/resourcer/Resource.h"
#include "vrx/utils/smartptr/RefCounted.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {
namespace resourcer {

/// The bytes of a MemoryImage's pixels, counted (host allocation).
class PixelBuffer : public CountedObject {
 public:
  /// m_data is null when the bytes could not be allocated.
  explicit PixelBuffer(std::uint32_t bytes) : m_data(new (std::nothrow) std::uint8_t[bytes]) {}
  ~PixelBuffer() override { delete[] m_data; }

  std::uint8_t* m_data;  ///< The bytes (standard array allocation); null when there are none.
};

/// Something a host may attach to an image. Its count follows its table
/// pointer; the last release calls its slot 2 instead of a destructor.
class ImageAttachment : public RefCounted {
 public:
  virtual void reservedSlot0() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot1() {}  ///< Placeholder that keeps the later slots in place.
  /// Called by the last release instead of a destructor.
  virtual void releaseAttachment() = 0;

 protected:
  ~ImageAttachment() = default;
};

/// Drops a reference to an attachment; the last calls releaseAttachment.
inline void refDrop(ImageAttachment* attachment) {
  if (!attachment->m_counter.decrement()) attachment->releaseAttachment();
}

/// The framework's in-memory image (type "mem_image"): m_height rows of
/// m_stride bytes in m_buffer, row 0 at the top; with depth 3 each pixel is
/// blue, green, red.
class MemoryImage : public Resource {
 public:
  /// An image without pixels, of `type`, destroyed by `creator`.
  MemoryImage(ResourceTypeId type, ResourceProvider* creator) : Resource(type, creator) {}
  ~MemoryImage() override {
    m_attachment.reset();
    m_buffer.reset();
  }

  /// The pixels' address with the sizes mixed in.
  std::uint32_t hash() const override {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pixels())) ^ m_width ^ m_height ^
           m_stride;
  }
  /// m_height * m_stride bytes.
  std::uint32_t size() const override { return m_height * m_stride; }
  /// The same pixel buffer, stride, height and format.
  bool equals(const Resource* other) const override {
    const MemoryImage* image = static_cast<const MemoryImage*>(other);
    return image != nullptr && image->m_buffer.raw() == m_buffer.raw() && image->m_stride == m_stride &&
           image->m_height == m_height && image->m_format == m_format;
  }

  /// The first row's bytes, or null without a buffer.
  std::uint8_t* pixels() const { return m_buffer.valid() ? m_buffer.raw()->m_data : nullptr; }
  /// Null when there is no buffer (never an offset from null).
  std::uint8_t* rowData(std::uint32_t r) const {
    std::uint8_t* base = pixels();
    return base == nullptr ? nullptr : base + static_cast<std::uintptr_t>(r) * m_stride;
  }

  std::int32_t m_format = 2;  ///< Part of the framework's layout: leave it 2 (this host reads it only in equals).
  std::int32_t m_depth = 0;  ///< Bytes a pixel: 3 (blue, green, red) is what this host shows.
  RefCountedPtr<PixelBuffer> m_buffer;  ///< The pixel bytes.
  std::uint32_t m_width = 0;  ///< Pixels a row.
  std::uint32_t m_height = 0;  ///< Rows.
  std::uint32_t m_stride = 0;  ///< Bytes from one row to the next, at least m_width * m_depth.
  bool m_flag = false;  ///< Part of the framework's layout: leave it false (this host does not read it).
  RefCountedPtr<ImageAttachment> m_attachment;  ///< What a host may attach; leave it empty.
};

}  // namespace resourcer
}  // namespace vrx

#endif
