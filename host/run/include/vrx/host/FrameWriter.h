// --frames: every image item a commit changed is written as a PNG file named
// after the item and its own frame number, item15-00040.png for the 40th
// image item 15 showed, so that any plugin's images can be looked at. The
// folder is made if needed and checked for writing before the run starts.
//
// Encoding: an image whose pixels equal one of the item's recent images is
// not encoded again; its file gets a second name, a hard link, to that
// image's file (where links cannot be made, the same bytes are written
// again). An animation that loops shows each of its pictures once: the
// showcase's 200 frames are 41 pictures. An item's first image is compressed
// small, its later ones fast (an item that changes is an animation, and the
// time is what counts there).
//
// Memory: an item keeps the pixels of its recent distinct images up to
// kRecentBytes (always its last one), the oldest let go first.
//
// Threads: the main task only.
#ifndef VRX_HOST_FRAMEWRITER_H
#define VRX_HOST_FRAMEWRITER_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vrx/host/HostServices.h"
#include "vrx/host/PngFile.h"

namespace vrx {
namespace host {

class FrameWriter {
 public:
  static constexpr std::size_t kRecentBytes = 8u << 20;

  // Makes `folder` (and its parents) when missing and checks that a file can
  // be created in it; false with one line in `error` otherwise.
  bool open(const std::string& folder, std::string* error);
  bool enabled() const { return !m_folder.empty(); }
  // After a commit: writes the image items among `ids`.
  void written(const std::vector<datapool::ItemId>& ids, HostServices& services);
  // The next frame of item `id`; false once a write failed.
  bool write(datapool::ItemId id, const RgbImage& image);
  // The first write that failed ("" when none did).
  const std::string& error() const { return m_error; }
  std::uint64_t framesWritten() const { return m_written; }
  std::uint64_t encodes() const { return m_encodes; }

 private:
  struct Picture {
    std::uint64_t hash;  // of the pixels' bytes
    RgbImage pixels;
    std::string png;
    std::string path;  // a file with these bytes
  };
  struct Item {
    std::uint32_t frames = 0;      // shown so far
    std::deque<Picture> recent;    // oldest first; the item's last one among them
    std::size_t recentBytes = 0;   // their pixels
  };
  std::string m_folder;
  std::map<datapool::ItemId, Item> m_items;
  PngEncoder m_encoder;
  RgbImage m_scratch;  // the pixels of the image being written
  std::string m_error;
  std::uint64_t m_written = 0;
  std::uint64_t m_encodes = 0;
};

}  // namespace host
}  // namespace vrx

#endif
