// Resource objects and providers: the contract between modules that make
// content objects and the host's resourcer.
//
// A Resource is weak-referenceable: its strong count lives in its WeakCounter.
// When the last strong reference goes, dispose hands the object to the
// provider that made it (m_creator), so it is freed by the module whose code
// allocated it. Resources use the ordinary object allocation, not the host's.
//
// Threads: counting is atomic; dispose, and with it the provider's destroy,
// runs on whichever thread drops the last strong reference.
#ifndef VRX_RESOURCER_RESOURCE_H
#define VRX_RESOURCER_RESOURCE_H

#include <cstdint>

#include "vrx/utils/smartptr/RefCountedPtr.h"
#include "vrx/utils/smartptr/WeakPtr.h"

namespace vrx {
namespace resourcer {

/// 16-bit resource type identifier; 0xFFFF means none, every other value
/// (0 included) is valid.
struct ResourceTypeId {
  std::uint16_t value = 0xFFFF;  ///< The identifier; 0xFFFF: none.

  ResourceTypeId() = default;                                    ///< None.
  explicit ResourceTypeId(std::uint16_t v) : value(v) {}         ///< The identifier `v`.
  bool valid() const { return value != 0xFFFF; }                 ///< Not none.
  /// The same identifier.
  friend bool operator==(ResourceTypeId a, ResourceTypeId b) { return a.value == b.value; }
  /// Another identifier.
  friend bool operator!=(ResourceTypeId a, ResourceTypeId b) { return a.value != b.value; }
};

/// Status answers of getResource and of a converter's convert.
constexpr std::int32_t kResourceOk = 0;                ///< the content, as asked
constexpr std::int32_t kResourceNoEntry = 1;           ///< no entry has the handle
constexpr std::int32_t kResourceNoConverter = 2;       ///< no converter between the two types
constexpr std::int32_t kResourceNoContent = 3;         ///< the entry (or the source) has no content
constexpr std::int32_t kResourceNoSamples = 4;         ///< the source has no pixel data
constexpr std::int32_t kResourceNoMemory = 5;          ///< the result could not be allocated

/// Names one resourcer entry; handed out with one reference for the caller.
using ResourceHandle = std::uint32_t;

class ResourceProvider;

/// Content of a resourcer entry (an image, say): weak-referenceable, made by
/// a ResourceProvider, handed back to it for destruction (dispose) when the
/// last strong reference goes.
class Resource : public WeakPtrTarget<Resource> {
 public:
  /// Content of `type`, destroyed by `creator`.
  Resource(ResourceTypeId type, ResourceProvider* creator)
      : WeakPtrTarget<Resource>(this), m_type(type), m_creator(creator) {}

  /// A hash of the content (here: of the object's address).
  virtual std::uint32_t hash() const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this));
  }
  /// The content's size in bytes, or 1 when it has none to tell.
  virtual std::uint32_t size() const { return 1; }
  virtual ~Resource() = default;
  /// True when `other` shows the same content (here: never).
  virtual bool equals(const Resource* /*other*/) const { return false; }

  /// Run once the last strong reference has gone.
  inline void dispose();

  ResourceTypeId m_type;  ///< The content's type.
  ResourceProvider* m_creator;  ///< Destroys it; null: nobody does.
};

/// Converts resources between types and destroys the resources it made.
class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;
  /// The content of `source` as this provider's result type; empty, with
  /// `status` set, when it cannot be made.
  virtual RefCountedPtr<Resource> convert(const RefCountedPtr<Resource>& source, std::int32_t* status) = 0;
  /// As convert, unless a provider does more.
  virtual RefCountedPtr<Resource> process(const RefCountedPtr<Resource>& source, std::int32_t* status) {
    return convert(source, status);
  }
  /// Frees `resource`, which this provider made.
  virtual void destroy(Resource* resource) = 0;
  /// Whether the resourcer may use it.
  virtual bool isEnabled() const { return true; }
};

inline void Resource::dispose() {
  if (m_creator != nullptr) m_creator->destroy(this);
}

}  // namespace resourcer
}  // namespace vrx

#endif
