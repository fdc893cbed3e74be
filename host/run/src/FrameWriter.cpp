#include "vrx/host/FrameWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrx/host/SafeText.h"
#include "vrx/host/PngFile.h"

namespace vrx {
namespace host {

namespace {

// Tells pictures apart before they are compared byte by byte: four
// independent multiply chains over the 8-byte words, so a 128 x 128 frame
// takes a few microseconds (a general-purpose string hash took some 30).
std::uint64_t fingerprint(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t lane[4] = {0x9e3779b97f4a7c15u, 0xbf58476d1ce4e5b9u, 0x94d049bb133111ebu, 0x2545f4914f6cdd1du};
  constexpr std::uint64_t kPrime = 0x100000001b3u;
  const std::size_t words = bytes.size() / 8;
  std::size_t w = 0;
  for (; w + 4 <= words; w += 4) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + (w + k) * 8, 8);
      lane[k] = (lane[k] ^ word) * kPrime;
    }
  }
  std::uint64_t tail = bytes.size();
  for (std::size_t i = w * 8; i < bytes.size(); ++i) tail = (tail ^ bytes[i]) * kPrime;
  return (lane[0] ^ (lane[1] << 1) ^ (lane[2] << 2) ^ (lane[3] << 3)) * kPrime ^ tail;
}

}  // namespace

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
    if (handle == 0 || !services.resourcer->pixels(handle, &m_scratch)) continue;
    if (!write(id, m_scratch)) return;
  }
}

bool FrameWriter::write(datapool::ItemId id, const RgbImage& image) {
  if (!enabled() || !m_error.empty()) return false;
  Item& item = m_items[id];
  char name[48];
  std::snprintf(name, sizeof name, "/item%u-%05u.png", static_cast<unsigned>(id), ++item.frames);
  const std::string path = m_folder + name;
  const std::uint64_t hash = fingerprint(image.rgb);
  auto same = [&](const Picture& p) {
    return p.hash == hash && p.pixels.width == image.width && p.pixels.height == image.height &&
           p.pixels.rgb == image.rgb;
  };
  // Newest first: an image that did not change is the last one.
  auto found = std::find_if(item.recent.rbegin(), item.recent.rend(), same);
  if (found != item.recent.rend()) {
    Picture& picture = *found;
    // A second name for that picture's file, else its bytes written out.
    int linked = ::link(picture.path.c_str(), path.c_str());
    if (linked != 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)  // an earlier run's file
      linked = ::link(picture.path.c_str(), path.c_str());
    if (linked != 0) {
      if (!writeFileBytes(path, picture.png, &m_error)) return false;
      picture.path = path;
    }
    ++m_written;
    return true;
  }
  Picture picture;
  std::string why;
  if (!m_encoder.encode(image, &picture.png, &why, item.frames == 1 ? PngSpeed::kSmall : PngSpeed::kFast)) {
    m_error = path + why.substr(why.find(':'));  // "image: ..." named by its file
    return false;
  }
  ++m_encodes;
  if (!writeFileBytes(path, picture.png, &m_error)) return false;
  picture.hash = hash;
  picture.pixels = image;
  picture.path = path;
  item.recentBytes += image.rgb.size();
  item.recent.push_back(std::move(picture));
  while (item.recent.size() > 1 && item.recentBytes > kRecentBytes) {
    item.recentBytes -= item.recent.front().pixels.rgb.size();
    item.recent.pop_front();
  }
  ++m_written;
  return true;
}

}  // namespace host
}  // namespace vrx
