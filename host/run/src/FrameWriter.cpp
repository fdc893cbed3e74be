#include "vrx/host/FrameWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrx/host/ModelText.h"
#include "vrx/host/PngFile.h"

namespace vrx {
namespace host {

bool FrameWriter::open(const std::string& folder, std::string* error) {
  // mkdir -p, one level at a time.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "--frames " + lineSafe(folder) + ": cannot create " + lineSafe(part) + " (" + std::strerror(errno) + ")";
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = "--frames " + lineSafe(folder) + ": not a folder this user can write to";
    return false;
  }
  m_folder = folder;
  return true;
}

void FrameWriter::written(const std::vector<datapool::ItemId>& ids, HostServices& services) {
  if (!enabled() || !m_error.empty()) return;
  for (datapool::ItemId id : ids) {
    const resourcer::ResourceHandle handle = services.datapool->imageHandle(id);
    if (handle == 0) continue;
    RgbImage image;
    if (!services.resourcer->pixels(handle, &image)) continue;
    char name[48];
    std::snprintf(name, sizeof name, "/item%u-%05u.png", static_cast<unsigned>(id), ++m_frames[id]);
    if (!writePng(m_folder + name, image, &m_error)) return;
    ++m_written;
  }
}

}  // namespace host
}  // namespace vrx
