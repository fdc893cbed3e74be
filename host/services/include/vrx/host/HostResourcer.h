// The stand-in host's resourcer.
//  - Types by name; "image" (0) and "mem_image" (1) exist from the start,
//    others are added by registerType. Categories are accepted and kept.
//  - Entries reached through counted handles: createHandle gives the caller
//    one reference, retainHandle adds one, releaseHandle drops one; the last
//    release ends the entry and drops its content.
//  - An entry of type "image" gets a host "image" object when it is first
//    asked for as that type; its setFilePath shows the PNG file, decoded
//    once per file and again only when the file's size or modification time
//    changed (a plugin that publishes the same file on every tick costs one
//    decode).
//  - getResource for another type than the content's runs the converter
//    registered between the two types (its convert), keeping the result with
//    the entry until the content changes or the entry ends.
//  - isReady can be delayed: setReadyAfter(n) answers false n times.
//
// Ownership: content objects are released through their own rules (their
// creator destroys them). Converters are not owned; clear() drops every entry
// and converter, and the host calls it before it releases the plugins'
// components, so no converter or provider is used after its owner is gone.
//
// Threads: main task only; with main-task checking on, a call from another
// thread is reported to the misuse handler.
#ifndef VRX_HOST_HOSTRESOURCER_H
#define VRX_HOST_HOSTRESOURCER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/MainTaskCheck.h"
#include "vrx/host/PngFile.h"
#include "vrx/resourcer/MemoryImage.h"
#include "vrx/resourcer/Resourcer.h"

namespace vrx {
namespace host {

class HostResourcer : public resourcer::Resourcer {
 public:
  using Handle = resourcer::ResourceHandle;
  using TypeId = resourcer::ResourceTypeId;

  HostResourcer();
  ~HostResourcer() override;

  void retainHandle(Handle handle) override;
  void releaseHandle(Handle handle) override;
  bool isReady() const override;
  TypeId lookupType(const char* name) const override;
  bool registerType(int category, const char* name) override;
  bool registerConverter(resourcer::ResourceProvider* converter, const TypeId& source, const TypeId& result) override;
  Handle createHandle(int category, int flag, TypeId type) override;
  RefCountedPtr<resourcer::Resource> getResource(Handle handle, const TypeId& type, std::int32_t* status) override;
  bool setResource(Handle handle, const RefCountedPtr<resourcer::Resource>& content) override;

  // Host side.
  void setReadyAfter(int falseAnswers) { m_notReadyAnswers = falseAnswers; }
  // The pixels of an entry as 8-bit RGB, converted to "mem_image" first when
  // needed. False when the entry has no image content.
  bool pixels(Handle handle, RgbImage* image);
  // "image 48x48", "mandelbrot_image 128x128", "empty" ... for the trace.
  std::string describe(Handle handle);
  std::size_t entryCount() const { return m_entries.size(); }
  std::size_t converterCount() const { return m_converters.size(); }
  // Handles whose release found no entry (a reference given back twice).
  std::uint64_t unknownReleases() const { return m_unknownReleases; }
  std::string typeName(TypeId type) const;
  // PNG files decoded so far (a file is decoded again only when its size or
  // modification time changed).
  std::uint64_t pngDecodes() const { return m_pngCache.decodes(); }
  // Drops every entry and converter (shutdown).
  void clear();

  // Set before other threads use the resourcer (read without a lock).
  using MisuseHandler = MainTaskCheck::Handler;
  void checkMainTask(std::thread::id thread, MisuseHandler handler) { m_mainTask.set(thread, std::move(handler)); }

 private:
  struct Entry {
    std::uint32_t references;
    int category;
    int flag;
    TypeId type;
    RefCountedPtr<resourcer::Resource> content;
    RefCountedPtr<resourcer::Resource> converted;  // content as another type
  };
  class ImageProvider;
  void checkThread(const char* operation) const { m_mainTask.check("resourcer", operation); }

  std::vector<std::string> m_types;
  std::map<Handle, Entry> m_entries;
  struct Converter {
    TypeId source, result;
    resourcer::ResourceProvider* provider;
  };
  std::vector<Converter> m_converters;
  std::unique_ptr<ImageProvider> m_imageProvider;
  PngCache m_pngCache;
  Handle m_nextHandle = 1;
  mutable int m_notReadyAnswers = 0;
  std::uint64_t m_unknownReleases = 0;
  MainTaskCheck m_mainTask;
};

}  // namespace host
}  // namespace vrx

#endif
