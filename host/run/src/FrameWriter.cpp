#include "vrx/host/FrameWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "vrx/host/ModelText.h"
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
    if (!(m_sink >= 0 ? send(id, m_scratch) : write(id, m_scratch))) return;
  }
}

namespace {

// A frame down the pipe: item, width, height, 0, as 32-bit words of this
// machine, then the 8-bit RGB rows.
constexpr std::size_t kHeaderBytes = 16;

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool FrameWriter::send(datapool::ItemId id, const RgbImage& image) {
  const std::uint32_t header[4] = {static_cast<std::uint32_t>(id), image.width, image.height, 0};
  static_assert(sizeof header == kHeaderBytes, "the pipe's frame header");
  if (!writeAll(m_sink, header, sizeof header) || !writeAll(m_sink, image.rgb.data(), image.rgb.size())) {
    m_error = "--frames: the supervising process took no more frames (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  ++m_written;
  return true;
}

FrameReceiver::FrameReceiver(int fd, std::string folder) : m_fd(fd), m_folder(std::move(folder)) {
  ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

FrameReceiver::~FrameReceiver() { ::close(m_fd); }

std::size_t FrameReceiver::wholeFrame() const {
  const std::size_t unread = m_size - m_start;
  if (unread < kHeaderBytes) return 0;
  std::uint32_t header[4];
  std::memcpy(header, m_data.get() + m_start, sizeof header);
  const std::uint64_t bytes = kHeaderBytes + static_cast<std::uint64_t>(header[1]) * header[2] * 3;
  return unread >= bytes ? static_cast<std::size_t>(bytes) : 0;
}

bool FrameReceiver::read() {
  constexpr std::size_t kChunk = 1u << 20;  // the pipe's size
  constexpr std::size_t kAhead = 8u << 20;  // read ahead of the next frame; past it the sender waits
  bool came = false;
  while (wholeFrame() == 0 || m_size - m_start < kAhead) {
    if (m_capacity - m_size < kChunk) {  // make room: what was written goes, then the buffer grows
      if (m_start > 0) {
        std::memmove(m_data.get(), m_data.get() + m_start, m_size - m_start);
        m_size -= m_start;
        m_start = 0;
      }
      if (m_capacity - m_size < kChunk) {
        const std::size_t capacity = std::max(2 * m_capacity, m_size + kChunk);
        std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[capacity]);
        if (!data) return came;  // then the sender waits until frames are written
        if (m_size > 0) std::memcpy(data.get(), m_data.get(), m_size);
        m_data = std::move(data);
        m_capacity = capacity;
      }
    }
    const ssize_t n = ::read(m_fd, m_data.get() + m_size, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return came;
    m_size += static_cast<std::size_t>(n);
    came = true;
  }
  return came;
}

bool FrameReceiver::writeOne() {
  if (m_size - m_start >= kHeaderBytes) {
    std::uint32_t header[4];
    std::memcpy(header, m_data.get() + m_start, sizeof header);
    if (static_cast<std::uint64_t>(header[1]) * header[2] > kMaxPngPixels) {
      // Not what FrameWriter::send writes: nothing after it can be trusted.
      if (m_error.empty()) m_error = "--frames: a damaged frame came from the run's process";
      m_start = m_size;
      return false;
    }
  }
  const std::size_t bytes = wholeFrame();
  if (bytes == 0) return false;
  std::uint32_t header[4];
  std::memcpy(header, m_data.get() + m_start, sizeof header);
  const std::uint8_t* rgb = m_data.get() + m_start + kHeaderBytes;
  m_start += bytes;
  if (!error().empty()) return true;  // taken, and not written after a failure
  if (!m_opened) {
    m_opened = true;
    if (!m_writer.open(m_folder, &m_error)) return true;
  }
  m_image.width = header[1];
  m_image.height = header[2];
  m_image.rgb.assign(rgb, rgb + (bytes - kHeaderBytes));
  m_writer.write(header[0], m_image);
  return true;
}

bool FrameReceiver::take() {
  read();
  writeOne();
  return wholeFrame() != 0;
}

void FrameReceiver::drain() {
  do {
    while (writeOne()) {
    }
  } while (read());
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
