// --frames: every image item a commit changed is written as a PNG file named
// after the item and its own frame number, item15-00040.png for the 40th
// image item 15 showed, so that any plugin's images can be looked at. The
// folder is made if needed and checked for writing before the run starts.
//
// Threads: the main task only.
#ifndef VRX_HOST_FRAMEWRITER_H
#define VRX_HOST_FRAMEWRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vrx/host/HostServices.h"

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
  std::map<datapool::ItemId, std::uint32_t> m_frames;  // frames shown so far, per item
  std::string m_error;
  std::uint64_t m_written = 0;
};

}  // namespace host
}  // namespace vrx

#endif
