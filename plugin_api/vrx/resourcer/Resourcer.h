// The host's resourcer: entries reached through counted handles, each with a
// content object of some resource type; converters between types; the host's
// own "image" objects that show a file.
//
// Threads: main task only.
#ifndef VRX_RESOURCER_RESOURCER_H
#define VRX_RESOURCER_RESOURCER_H

#include <cstdint>

#include "vrx/resourcer/Resource.h"
#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {
namespace resourcer {

/// The host's "image" resource object.
class Image : public Resource {
 public:
  /// An image object of `type`, destroyed by `creator`.
  Image(ResourceTypeId type, ResourceProvider* creator) : Resource(type, creator) {}
  ~Image() override = default;
  virtual void reservedSlot4() {}  ///< Placeholder that keeps the later slots in place.
  /// Shows the file at `path`; false when it cannot be read.
  virtual bool setFilePath(const char* path) = 0;
};

/// The flag of createHandle: an entry for one of the host's "image" objects
/// (which show a file), or one whose content the caller sets.
constexpr int kHandleForHostImage = 0;
constexpr int kHandleForContent = 1;

/// The host's resourcer: types, converters and counted entries of content;
/// main task only.
class Resourcer : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::resourcer::Resourcer"; }
  ~Resourcer() override = default;

  virtual void reservedSlot1() {}  ///< Placeholder that keeps the later slots in place.
  /// Adds a reference to an entry (used by the host's datapool for its copies).
  virtual void retainHandle(ResourceHandle handle) = 0;
  /// Drops a reference; the last ends the entry and its content.
  virtual void releaseHandle(ResourceHandle handle) = 0;
  virtual void reservedSlot4() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot5() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot6() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot7() {}  ///< Placeholder that keeps the later slots in place.
  /// False until the resourcer can take types and entries.
  virtual bool isReady() const = 0;
  virtual void reservedSlot9() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot10() {}  ///< Placeholder that keeps the later slots in place.
  /// The type named `name`, or none.
  virtual ResourceTypeId lookupType(const char* name) const = 0;
  /// Adds the type `name` (`category` is kept by the host).
  virtual bool registerType(int category, const char* name) = 0;
  virtual void reservedSlot13() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot14() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot15() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot16() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot17() {}  ///< Placeholder that keeps the later slots in place.
  /// The converter is not owned; it must outlive its registration.
  virtual bool registerConverter(ResourceProvider* converter, const ResourceTypeId& source,
                                 const ResourceTypeId& result) = 0;
  virtual void reservedSlot19() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot20() {}  ///< Placeholder that keeps the later slots in place.
  /// A new entry, with one reference for the caller: kHandleForHostImage for
  /// one of the host's "image" objects, kHandleForContent for content the
  /// caller sets.
  virtual ResourceHandle createHandle(int category, int flag, ResourceTypeId type) = 0;
  virtual void reservedSlot22() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot23() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot24() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot25() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot26() {}  ///< Placeholder that keeps the later slots in place.
  /// The entry's content as `type` (converting when needed), or empty.
  virtual RefCountedPtr<Resource> getResource(ResourceHandle handle, const ResourceTypeId& type,
                                              std::int32_t* status) = 0;
  /// The resourcer keeps its own counted reference to the content.
  virtual bool setResource(ResourceHandle handle, const RefCountedPtr<Resource>& content) = 0;
};

}  // namespace resourcer
}  // namespace vrx

#endif
