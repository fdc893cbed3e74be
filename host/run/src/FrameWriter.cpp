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
    Item& item = m_items[id];
    char name[48];
    std::snprintf(name, sizeof name, "/item%u-%05u.png", static_cast<unsigned>(id), ++item.frames);
    const bool same = item.frames > 1 && image.width == item.last.width && image.height == item.last.height &&
                      image.rgb == item.last.rgb;
    if (!same) {
      const PngSpeed speed = item.frames == 1 ? PngSpeed::kSmall : PngSpeed::kFast;
      std::string why;
      if (!encodePng(image, &item.png, &why, speed)) {
        m_error = m_folder + name + why.substr(why.find(':'));  // "image: ..." named by its file
        return;
      }
      item.last = std::move(image);
    }
    // The same bytes as the item's last file: a second name for that file
    // (no write at all), else the bytes written out.
    const std::string path = m_folder + name;
    ::unlink(path.c_str());  // never write through a link an earlier run left there
    if (!(same && ::link(item.path.c_str(), path.c_str()) == 0) && !writeFileBytes(path, item.png, &m_error)) return;
    item.path = path;
    ++m_written;
  }
}

}  // namespace host
}  // namespace vrx
