/*
 * Maps numbered handles to reference-counted entries that hold an image resource and, at most, one
 * converted form of it. A type id is the position of the type's name in m_types, and converters
 * are looked up by their source and result ids. getResource makes file images on demand and runs
 * converters; pixels and describe build on it to reach the bytes of other image types. There is no
 * lock: most entry points call checkThread instead. Releasing a resource can call back into this
 * class, so entries are brought into their final state before their old content goes.
 */
#include "vrx/host/NoMemory.h"
#include "vrx/host/HostResourcer.h"
#include "vrx/host/PluginCall.h"

#include <cstring>
#include <new>
#include <sstream>

namespace vrx {
namespace host {

namespace {
// This and kMemImageType are positions in m_types and must match the order in which the
// constructor lists the names.
constexpr std::uint16_t kImageType = 0;
constexpr std::uint16_t kMemImageType = 1;
constexpr std::int32_t kStatusOk = resourcer::kResourceOk;
constexpr std::int32_t kStatusNoEntry = resourcer::kResourceNoEntry;
constexpr std::int32_t kStatusNoConverter = resourcer::kResourceNoConverter;
constexpr std::int32_t kStatusEmpty = resourcer::kResourceNoContent;
}  // namespace

// The host's "image" object: shows a PNG file, decoded through the
// resourcer's cache (a file is decoded again only when it changed).
class FileImage : public resourcer::Image {
 public:
  FileImage(resourcer::ResourceTypeId type, resourcer::ResourceProvider* creator, PngCache* cache)
      : Image(type, creator), m_cache(cache) {}
  // Returns false when the file cannot be read; the earlier pixels are then gone and m_error tells
  // why. A null path counts as an empty one.
  bool setFilePath(const char* path) override {
    m_path = path != nullptr ? path : "";
    m_error.clear();
    m_pixels = m_cache->read(m_path, &m_error);
    return m_pixels != nullptr;
  }
  std::uint32_t size() const override { return m_pixels ? static_cast<std::uint32_t>(m_pixels->rgb.size()) : 0; }
  const RgbImage& pixels() const {
    static const RgbImage kNone;
    return m_pixels ? *m_pixels : kNone;
  }

  std::string m_path;
  // Shared with the cache, so the picture stays alive here even after the cache replaces or drops
  // its entry.
  std::shared_ptr<const RgbImage> m_pixels;
  std::string m_error;

 private:
  PngCache* m_cache;
};

// Owner of the FileImage objects that getResource makes with new, hence the delete. It converts
// nothing: pixels() reads a FileImage directly.
class HostResourcer::ImageProvider : public resourcer::ResourceProvider {
 public:
  RefCountedPtr<resourcer::Resource> convert(const RefCountedPtr<resourcer::Resource>&, std::int32_t*) override {
    return RefCountedPtr<resourcer::Resource>();
  }
  void destroy(resourcer::Resource* resource) override { delete resource; }
};

HostResourcer::HostResourcer()
    : m_types{"image", "mem_image"}, m_imageProvider(new ImageProvider) {}

// Cleared in the body, while the image provider and the PNG cache that the entries rely on still
// exist.
HostResourcer::~HostResourcer() { clear(); }

void HostResourcer::retainHandle(Handle handle) {
  checkThread("Resourcer::retainHandle");
  auto it = m_entries.find(handle);
  if (it != m_entries.end()) ++it->second.references;
}

void HostResourcer::releaseHandle(Handle handle) {
  checkThread("Resourcer::releaseHandle");
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) {
    ++m_unknownReleases;
    return;
  }
  // createHandle starts the count at 1. After one retain it is 2, so the first release leaves 1
  // and keeps the entry, and the second reaches 0 and ends it.
  if (--it->second.references > 0) return;
  // Move the content out first: its release may call back into the resourcer.
  Entry ended = std::move(it->second);
  // From here on a callback finds no entry under this handle. The content goes when ended leaves
  // scope.
  m_entries.erase(it);
}

bool HostResourcer::isReady() const {
  checkThread("Resourcer::isReady");
  // Counts down the "not ready" answers still to give: with 2 left, two calls return false and the
  // third returns true.
  if (m_notReadyAnswers > 0) {
    --m_notReadyAnswers;
    return false;
  }
  return true;
}

HostResourcer::TypeId HostResourcer::lookupType(const char* name) const {
  checkThread("Resourcer::lookupType");
  if (name == nullptr) return TypeId();
  for (std::size_t i = 0; i < m_types.size(); ++i)
    if (m_types[i] == name) return TypeId(static_cast<std::uint16_t>(i));
  return TypeId();
}

// A known name succeeds without a second entry, so ids handed out earlier stay right. Names are
// only appended for the same reason.
bool HostResourcer::registerType(int /*category*/, const char* name) {
  checkThread("Resourcer::registerType");
  if (name == nullptr || *name == '\0') return false;
  for (const std::string& known : m_types)
    if (known == name) return true;
  // The last position given out is 65534, so the cast to 16 bits in lookupType cannot wrap.
  if (m_types.size() >= 0xFFFF) return false;
  m_types.emplace_back(name);
  return true;
}

bool HostResourcer::registerConverter(resourcer::ResourceProvider* converter, const TypeId& source,
                                      const TypeId& result) {
  checkThread("Resourcer::registerConverter");
  if (converter == nullptr || !source.valid() || !result.valid()) return false;
  // One converter per pair of types: a later registration replaces the earlier one.
  for (Converter& c : m_converters) {
    if (c.source == source && c.result == result) {
      c.provider = converter;
      return true;
    }
  }
  m_converters.push_back(Converter{source, result, converter});
  return true;
}

HostResourcer::Handle HostResourcer::createHandle(int category, int flag, TypeId type) {
  checkThread("Resourcer::createHandle");
  const Handle handle = m_nextHandle++;
  if (m_nextHandle == 0) m_nextHandle = 1;  // 0 is never a handle
  m_entries[handle] = Entry{1, category, flag, type, RefCountedPtr<resourcer::Resource>(),
                            RefCountedPtr<resourcer::Resource>()};
  return handle;
}

// Tries in order: the content itself if it has the asked type, the kept conversion, then a
// registered converter. The status tells the failures apart, and a null status pointer is allowed.
RefCountedPtr<resourcer::Resource> HostResourcer::getResource(Handle handle, const TypeId& type, std::int32_t* status) {
  checkThread("Resourcer::getResource");
  std::int32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) {
    *status = kStatusNoEntry;
    return RefCountedPtr<resourcer::Resource>();
  }
  Entry& entry = it->second;
  // Only an empty "image" entry asked for as "image" gets a new object. Asking it for "mem_image"
  // creates nothing and ends in kStatusEmpty. If memory runs out, the content stays empty and the
  // next check reports the same status.
  if (!entry.content.valid() && type.value == kImageType && entry.type.value == kImageType) {
    FileImage* image = keepIfCounted(new (std::nothrow) FileImage(type, m_imageProvider.get(), &m_pngCache));
    if (image == nullptr) reportNoMemory("resourcer: no image object for handle " + std::to_string(handle));
    entry.content = RefCountedPtr<resourcer::Resource>(image);
  }
  if (!entry.content.valid()) {
    *status = kStatusEmpty;
    return RefCountedPtr<resourcer::Resource>();
  }
  if (entry.content->m_type == type) {
    *status = kStatusOk;
    return entry.content;
  }
  // Only the latest conversion is kept, so asking for another type by conversion replaces it.
  if (entry.converted.valid() && entry.converted->m_type == type) {
    *status = kStatusOk;
    return entry.converted;
  }
  for (const Converter& c : m_converters) {
    if (c.source == entry.content->m_type && c.result == type) {
      PluginCall call("image converter", codeOf(c.provider));
      // The converter sets the status itself. If it returns nothing, an earlier conversion stays
      // with the entry.
      RefCountedPtr<resourcer::Resource> made = c.provider->convert(entry.content, status);
      if (made.valid()) entry.converted = made;
      return made;
    }
  }
  *status = kStatusNoConverter;
  return RefCountedPtr<resourcer::Resource>();
}

bool HostResourcer::setResource(Handle handle, const RefCountedPtr<resourcer::Resource>& content) {
  checkThread("Resourcer::setResource");
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) return false;
  // The old content and its conversion are released only after the entry
  // shows the new content: their providers may call back into the resourcer.
  RefCountedPtr<resourcer::Resource> oldContent = std::move(it->second.content);
  // The conversion was made from the old content, so it must go too, or getResource would keep
  // returning the old picture.
  RefCountedPtr<resourcer::Resource> oldConverted = std::move(it->second.converted);
  it->second.content = content;
  return true;
}

// Copies the picture as packed RGB, whatever the content type. File images are read directly;
// other types go through getResource as "mem_image" and need three bytes per pixel. Returns false
// for an unknown handle, missing content or a file that gave no pixels.
bool HostResourcer::pixels(Handle handle, RgbImage* image) {
  auto it = m_entries.find(handle);
  if (it == m_entries.end() || !it->second.content.valid()) return false;
  const TypeId contentType = it->second.content->m_type;
  if (contentType.value == kImageType) {
    *image = static_cast<FileImage*>(it->second.content.raw())->pixels();
    return image->width > 0;
  }
  std::int32_t status = 0;
  RefCountedPtr<resourcer::Resource> converted = getResource(handle, TypeId(kMemImageType), &status);
  if (!converted.valid()) return false;
  const resourcer::MemoryImage* memory = static_cast<const resourcer::MemoryImage*>(converted.raw());
  if (memory->pixels() == nullptr || memory->m_depth != 3) return false;
  image->width = memory->m_width;
  image->height = memory->m_height;
  image->rgb.resize(static_cast<std::size_t>(memory->m_width) * memory->m_height * 3);
  for (std::uint32_t y = 0; y < memory->m_height; ++y) {
    const std::uint8_t* in = memory->rowData(y);
    // Output rows follow each other without padding: at width 4, row 2 starts at byte 24.
    std::uint8_t* out = image->rgb.data() + static_cast<std::size_t>(y) * memory->m_width * 3;
    for (std::uint32_t x = 0; x < memory->m_width; ++x) {  // stored blue, green, red
      // Swaps the outer two bytes: stored 10, 20, 30 becomes 30, 20, 10.
      out[3 * x] = in[3 * x + 2];
      out[3 * x + 1] = in[3 * x + 1];
      out[3 * x + 2] = in[3 * x];
    }
  }
  return true;
}

std::string HostResourcer::typeName(TypeId type) const {
  return type.value < m_types.size() ? m_types[type.value] : std::string("none");
}

// Gives a short text for every case, including an unknown handle. For content other than a file
// image this may run a converter, so it is not a pure read.
std::string HostResourcer::describe(Handle handle) {
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) return "no entry";
  const RefCountedPtr<resourcer::Resource>& content = it->second.content;
  if (!content.valid()) return typeName(it->second.type) + " entry without content";
  if (content->m_type.value == kImageType) {
    const FileImage* file = static_cast<const FileImage*>(content.raw());
    if (!file->m_error.empty()) return "image, unreadable";
    return "image " + std::to_string(file->pixels().width) + "x" + std::to_string(file->pixels().height);
  }
  // The size of the entry as an in-memory image (converting it once; the
  // conversion is kept with the entry for whoever asks for the pixels next).
  std::int32_t status = 0;
  RefCountedPtr<resourcer::Resource> converted = getResource(handle, TypeId(kMemImageType), &status);
  const resourcer::MemoryImage* memory = static_cast<const resourcer::MemoryImage*>(converted.raw());
  if (memory == nullptr || memory->pixels() == nullptr) return typeName(content->m_type) + " without pixels";
  return typeName(content->m_type) + " " + std::to_string(memory->m_width) + "x" + std::to_string(memory->m_height);
}

void HostResourcer::clear() {
  std::map<Handle, Entry> entries;
  // Swapped out first, so a callback during the release sees an empty map instead of one being
  // destroyed. The converters go only after the resources. A handle released later counts as an
  // unknown release.
  entries.swap(m_entries);
  entries.clear();
  m_converters.clear();
}

}  // namespace host
}  // namespace vrx
