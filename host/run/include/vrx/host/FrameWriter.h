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
// A supervised run sends its frames instead (sendTo): the run's process
// writes each image's pixels down a pipe and the supervising process, idle
// otherwise, encodes and writes them (FrameReceiver), so the encoding runs
// beside the model on another core, and a frame sent before a crash is
// still written.
//
// Threads: the main task only.
#ifndef VRX_HOST_FRAMEWRITER_H
#define VRX_HOST_FRAMEWRITER_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
  // From now on frames go down `fd` (a pipe to a FrameReceiver; not owned)
  // instead of into files.
  void sendTo(int fd) { m_sink = fd; }
  // After a commit: writes (or sends) the image items among `ids`.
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
  bool send(datapool::ItemId id, const RgbImage& image);

  std::string m_folder;
  int m_sink = -1;
  std::map<datapool::ItemId, Item> m_items;
  PngEncoder m_encoder;
  RgbImage m_scratch;  // the pixels of the image being written
  std::string m_error;
  std::uint64_t m_written = 0;
  std::uint64_t m_encodes = 0;
};

// The supervising process's side of sendTo: takes the frames that come down
// the pipe and writes them into the folder with a FrameWriter of its own.
class FrameReceiver {
 public:
  // Takes `fd`, the pipe's reading end (closed at the end); the folder is
  // opened at the first frame (the run's process makes it).
  FrameReceiver(int fd, std::string folder);
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  int fd() const { return m_fd; }
  // Reads what has come and writes the first whole frame in it; true while
  // another whole frame waits (then look again without waiting).
  bool take();
  // Once the sending process has ended: writes every whole frame it sent (a
  // frame it was still sending when it ended is lost).
  void drain();
  // The first failure ("" when none).
  const std::string& error() const { return m_error.empty() ? m_writer.error() : m_error; }

 private:
  bool read();                     // false when nothing more came
  bool writeOne();                 // false when no whole frame waited
  std::size_t wholeFrame() const;  // the bytes of the whole frame at m_start, or 0

  int m_fd;
  std::string m_folder;
  bool m_opened = false;
  FrameWriter m_writer;
  // What came, from m_start (written before it) to m_size.
  std::unique_ptr<std::uint8_t[]> m_data;
  std::size_t m_capacity = 0, m_start = 0, m_size = 0;
  RgbImage m_image;
  std::string m_error;
};

}  // namespace host
}  // namespace vrx

#endif
