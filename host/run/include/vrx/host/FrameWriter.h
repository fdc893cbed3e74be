// --frames: every image item a commit changed is written as a PNG file named
// after the item and its own frame number, item15-00040.png for the 40th
// image item 15 showed, so that any plugin's images can be looked at. The
// folder is made if needed and checked for writing before the run starts.
//
// Encoding: an image whose pixels did not change since its last frame is not
// encoded again (its file gets a second name, a hard link, or where links
// cannot be made the same bytes are written again); an item's first image is
// compressed small, its later changed ones fast (an item that changes every
// frame is an animation, and the time is what counts there).
//
// Threads: the main task only.
#ifndef VRX_HOST_FRAMEWRITER_H
#define VRX_HOST_FRAMEWRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vrx/host/HostServices.h"
#include "vrx/host/PngFile.h"

namespace vrx {
namespace host {

class FrameWriter {
 public:
  // Makes `folder` (and its parents) when missing and checks that a file can
  // be created in it; false with one line in `error` otherwise.
  bool open(const std::string& folder, std::string* error);
  bool enabled() const { return !m_folder.empty(); }
  // After a commit: writes the image items among `ids`.
  void written(const std::vector<datapool::ItemId>& ids, HostServices& services);
  // The first write that failed ("" when none did).
  const std::string& error() const { return m_error; }
  std::uint64_t framesWritten() const { return m_written; }

 private:
  std::string m_folder;
  struct Item {
    std::uint32_t frames = 0;  // shown so far
    RgbImage last;             // the pixels of the last frame, their bytes and file
    std::string png;
    std::string path;
  };
  std::map<datapool::ItemId, Item> m_items;
  std::string m_error;
  std::uint64_t m_written = 0;
};

}  // namespace host
}  // namespace vrx

#endif
