#include "vrx/host/PluginFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "vrx/host/FileRead.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/Sweeper.h"

namespace vrx {
namespace host {

namespace {

namespace fs = std::filesystem;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Opens a plugin file for reading: a regular file within the bound only,
// opened without blocking (a FIFO would wait for a writer, a device would
// give bytes without end). False with one line why.
bool openPluginFile(const std::string& path, Descriptor* file, std::uint64_t* size, std::string* error) {
  if (openRegularFile(path, &file->fd, size, error) != FileProblem::kNone) return false;
  if (*size > kMaxPluginFileBytes) {
    *error = path + ": larger than " + std::to_string(kMaxPluginFileBytes) + " bytes";
    return false;
  }
  return true;
}

// Up to `size` bytes; fewer only at the file's end.
ssize_t readSome(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::size_t kChunkBytes = 64 * 1024;

// Both regular files within the bound, with the same bytes. Read a chunk at
// a time: memory stays small whatever the files are.
bool sameBytes(const std::string& a, const std::string& b) {
  Descriptor x, y;
  std::uint64_t xSize = 0, ySize = 0;
  std::string ignored;
  if (!openPluginFile(a, &x, &xSize, &ignored) || !openPluginFile(b, &y, &ySize, &ignored) || xSize != ySize)
    return false;
  std::vector<char> xBytes(kChunkBytes), yBytes(kChunkBytes);
  for (std::uint64_t left = xSize + 1; left > 0;) {  // one byte past the size: a file that grew differs
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
    const ssize_t n = readSome(x.fd, xBytes.data(), want), m = readSome(y.fd, yBytes.data(), want);
    if (n < 0 || n != m || std::memcmp(xBytes.data(), yBytes.data(), static_cast<std::size_t>(n)) != 0) return false;
    if (static_cast<std::size_t>(n) < want) return true;
    left -= static_cast<std::uint64_t>(n);
  }
  return false;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

PluginFiles::~PluginFiles() {
  if (m_watcher.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(m_stop, &one, sizeof one);
    m_watcher.join();
  }
  if (m_stop >= 0) close(m_stop);
  if (m_inotify >= 0) close(m_inotify);
  std::error_code ignored;
  if (!m_root.empty()) fs::remove_all(m_root, ignored);
  if (!m_root.empty()) forgetFolder(m_root);
}

// m_root/<generation>/<index>/<the original's file name>: the file name
// stays what the trace shows, and two plugins of one file name do not meet.
bool PluginFiles::copyInto(const std::string& folder, const Plugin& plugin, std::size_t index, std::string* copy,
                           std::string* error) const {
  Descriptor in;
  std::uint64_t size = 0;
  std::string why;
  if (!openPluginFile(plugin.original, &in, &size, &why)) {
    *error = "plugin " + echo(plugin.name) + ": " + lineSafe(why);
    return false;
  }
  const std::string dir = folder + "/" + std::to_string(index);
  const auto noCopy = [&] {
    *error = "plugin " + echo(plugin.name) + ": no copy could be written to " + lineSafe(dir);
    return false;
  };
  std::error_code failed;
  fs::create_directories(dir, failed);
  *copy = dir + "/" + baseName(plugin.original);
  Descriptor out;
  if (failed || (out.fd = open(copy->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) < 0) return noCopy();
  // Read to the end, not to the size seen at the open: a file still growing
  // is copied as far as the bound, and refused past it.
  std::vector<char> bytes(kChunkBytes);
  for (std::uint64_t copied = 0;;) {
    const ssize_t n = readSome(in.fd, bytes.data(), bytes.size());
    if (n < 0) {
      *error = "plugin " + echo(plugin.name) + ": " + lineSafe(plugin.original) + ": cannot be read (" +
               std::strerror(errno) + ")";
      return false;
    }
    copied += static_cast<std::uint64_t>(n);
    if (copied > kMaxPluginFileBytes) {
      *error = "plugin " + echo(plugin.name) + ": " + lineSafe(plugin.original) + ": larger than " +
               std::to_string(kMaxPluginFileBytes) + " bytes";
      return false;
    }
    if (!writeAll(out.fd, bytes.data(), static_cast<std::size_t>(n))) return noCopy();
    if (static_cast<std::size_t>(n) < bytes.size()) break;
  }
  const int closed = close(out.fd);
  out.fd = -1;
  return closed == 0 || noCopy();
}

std::string PluginFiles::fileFor(const std::string& name, const std::string& original) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Plugin& p : m_plugins)
    if (p.name == name && p.original == original) return !p.staged.empty() ? p.staged : p.copy;
  if (m_root.empty()) {
    // Told to the sweeper: a session ended by SIGKILL leaves no copies.
    m_root = makeTempFolder("vrx-viewer-");
    if (m_root.empty()) return original;
  }
  Plugin plugin{name, original, std::string(), std::string()};
  std::string why;
  if (!copyInto(m_root + "/" + std::to_string(m_generation), plugin, m_plugins.size(), &plugin.copy, &why))
    return original;
  m_plugins.push_back(plugin);
  // The folder, not the file: a rebuild often writes a new file and renames
  // it over the old one, which a watch on the old file would miss. A folder
  // that cannot be watched still reloads on the page's Reload.
  if (m_inotify >= 0)
    (void)inotify_add_watch(m_inotify, folderOf(original).c_str(),
                            IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB);
  return plugin.copy;
}

bool PluginFiles::stage(std::string* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string folder = m_root + "/" + std::to_string(m_generation + 1);
  for (std::size_t i = 0; i < m_plugins.size(); ++i) {
    if (!copyInto(folder, m_plugins[i], i, &m_plugins[i].staged, error)) {
      for (Plugin& p : m_plugins) p.staged.clear();
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      return false;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> PluginFiles::staged() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::pair<std::string, std::string>> files;
  for (const Plugin& p : m_plugins) files.emplace_back(p.name, p.staged);
  return files;
}

void PluginFiles::commit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_plugins.empty() || m_plugins.front().staged.empty()) return;
  std::error_code ignored;
  fs::remove_all(m_root + "/" + std::to_string(m_generation), ignored);  // nothing maps them any more
  ++m_generation;
  for (Plugin& p : m_plugins) p.copy = std::move(p.staged), p.staged.clear();
}

void PluginFiles::discard() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Plugin& p : m_plugins) p.staged.clear();
  std::error_code ignored;
  fs::remove_all(m_root + "/" + std::to_string(m_generation + 1), ignored);
}

std::string PluginFiles::withOriginals(std::string text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Plugin& p : m_plugins) {
    for (const std::string* copy : {&p.copy, &p.staged}) {
      if (copy->empty()) continue;
      for (std::size_t at = text.find(*copy); at != std::string::npos; at = text.find(*copy, at + p.original.size()))
        text.replace(at, copy->size(), p.original);
    }
  }
  return text;
}

std::vector<std::string> PluginFiles::changed() const {
  std::vector<Plugin> plugins;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    plugins = m_plugins;
  }
  std::vector<std::string> files;
  for (const Plugin& p : plugins)
    if (!sameBytes(p.original, p.copy)) files.push_back(baseName(p.original));
  return files;
}

bool PluginFiles::watch(double settleMs, std::function<void(const std::vector<std::string>&)> onChange,
                        std::string* error) {
  m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  m_stop = eventfd(0, EFD_CLOEXEC);
  if (m_inotify < 0 || m_stop < 0) {
    *error = std::string("the plugin files cannot be watched: ") + std::strerror(errno);
    if (m_inotify >= 0) close(m_inotify);
    m_inotify = -1;
    return false;
  }
  m_watcher = std::thread([this, settleMs, onChange] { watchLoop(settleMs, onChange); });
  return true;
}

void PluginFiles::watchLoop(double settleMs, const std::function<void(const std::vector<std::string>&)>& onChange) {
  const int inotify = m_inotify;
  using Clock = std::chrono::steady_clock;
  bool settling = false;
  Clock::time_point quietAt;
  std::vector<std::string> told;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    int timeout = -1;  // no change waiting: sleep until one comes
    if (settling) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietAt - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      std::set<std::string> names;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Plugin& p : m_plugins) names.insert(baseName(p.original));
      }
      ssize_t n;
      while ((n = read(inotify, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + n;) {
          const inotify_event* e = reinterpret_cast<const inotify_event*>(at);
          if (e->len != 0 && names.count(e->name) != 0) {
            settling = true;
            quietAt = Clock::now() + std::chrono::microseconds(static_cast<long long>(settleMs * 1000));
          }
          at += sizeof(inotify_event) + e->len;
        }
      }
      continue;
    }
    if (!settling || Clock::now() < quietAt) continue;
    settling = false;
    // Each settled change that differs is told (a reload since may have
    // made the last one the session's own); an undone one once.
    std::vector<std::string> now = changed();
    if (!now.empty() || now != told) {
      told = now;
      onChange(now);
    }
  }
}

}  // namespace host
}  // namespace vrx
