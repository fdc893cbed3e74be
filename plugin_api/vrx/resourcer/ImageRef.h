// ImageRef: the value an image-reference datapool item holds. It owns one
// reference to a resourcer entry and gives it back when destroyed. Not
// copyable: whoever keeps a copy of the reference takes its own handle
// reference (the datapool does so through retainHandle).
#ifndef VRX_RESOURCER_IMAGEREF_H
#define VRX_RESOURCER_IMAGEREF_H

#include "vrx/resourcer/Resourcer.h"

namespace vrx {
namespace resourcer {

/// The value of an image-reference item: one reference to a resourcer entry.
class ImageRef {
 public:
  /// Takes over the reference that createHandle returned.
  ImageRef(ResourceHandle handle, Resourcer* owner) : m_handle(handle), m_owner(owner) {}
  virtual ~ImageRef() {
    if (m_owner != nullptr) m_owner->releaseHandle(m_handle);
  }
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;

  /// Sets the entry's content; the entry keeps its own reference to it.
  void setContent(const RefCountedPtr<Resource>& content) {
    if (m_owner != nullptr) m_owner->setResource(m_handle, content);
  }

  /// The entry's "image" object. The "image" type is looked up once per loaded
  /// module, by the first call, and kept even when that lookup found none.
  RefCountedPtr<Image> getImage() {
    if (m_owner == nullptr) return RefCountedPtr<Image>();
    static const ResourceTypeId imageType = m_owner->lookupType("image");
    std::int32_t status = 0;
    return RefCountedPtr<Image>(m_owner->getResource(m_handle, imageType, &status));
  }

  ResourceHandle m_handle;  ///< The entry.
  Resourcer* m_owner;  ///< The resourcer the handle belongs to; null: none.
};

}  // namespace resourcer
}  // namespace vrx

#endif
