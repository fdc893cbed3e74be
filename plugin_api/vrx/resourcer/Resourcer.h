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

// The host's "image" resource object.
class Image : public Resource {
 public:
  Image(ResourceTypeId type, ResourceProvider* creator) : Resource(type, creator) {}
  ~Image() override = default;
  virtual void reservedSlot4() {}
  // Shows the file at `path`; false when it cannot be read.
  virtual bool setFilePath(const char* path) = 0;
};

// The flag of createHandle: an entry for one of the host's "image" objects
// (which show a file), or one whose content the caller sets.
constexpr int kHandleForHostImage = 0;
constexpr int kHandleForContent = 1;

class Resourcer : public InterfaceBase {
 public:
  static const char* catalogName() { return "vrx::resourcer::Resourcer"; }
  ~Resourcer() override = default;

  virtual void reservedSlot1() {}
  // Adds a reference to an entry (used by the host's datapool for its copies).
  virtual void retainHandle(ResourceHandle handle) = 0;
  virtual void releaseHandle(ResourceHandle handle) = 0;
  virtual void reservedSlot4() {}
  virtual void reservedSlot5() {}
  virtual void reservedSlot6() {}
  virtual void reservedSlot7() {}
  virtual bool isReady() const = 0;
  virtual void reservedSlot9() {}
  virtual void reservedSlot10() {}
  virtual ResourceTypeId lookupType(const char* name) const = 0;
  virtual bool registerType(int category, const char* name) = 0;
  virtual void reservedSlot13() {}
  virtual void reservedSlot14() {}
  virtual void reservedSlot15() {}
  virtual void reservedSlot16() {}
  virtual void reservedSlot17() {}
  // The converter is not owned; it must outlive its registration.
  virtual bool registerConverter(ResourceProvider* converter, const ResourceTypeId& source,
                                 const ResourceTypeId& result) = 0;
  virtual void reservedSlot19() {}
  virtual void reservedSlot20() {}
  virtual ResourceHandle createHandle(int category, int flag, ResourceTypeId type) = 0;
  virtual void reservedSlot22() {}
  virtual void reservedSlot23() {}
  virtual void reservedSlot24() {}
  virtual void reservedSlot25() {}
  virtual void reservedSlot26() {}
  // The entry's content as `type` (converting when needed), or empty.
  virtual RefCountedPtr<Resource> getResource(ResourceHandle handle, const ResourceTypeId& type,
                                              std::int32_t* status) = 0;
  // The resourcer keeps its own counted reference to the content.
  virtual bool setResource(ResourceHandle handle, const RefCountedPtr<Resource>& content) = 0;
};

}  // namespace resourcer
}  // namespace vrx

#endif
