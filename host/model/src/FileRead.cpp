/*
 * Reads whole files under a size limit and answers small questions about paths through POSIX
 * calls. A path is opened first and the open descriptor is then examined, so type, size and stamp
 * describe the file that is really read, even if the path is replaced meanwhile. A failed open or
 * read gives a FileProblem and a message, which lets a caller tell an absent file from one that is
 * there but unusable. The path helpers keep no state, and those that ask the file system follow
 * links.
 */
#include "vrx/host/FileRead.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vrx {
namespace host {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Closes its descriptor on whichever way the function is left; a negative value means it owns
// nothing.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// On success the caller owns *fd and must close it; on failure *fd and *size keep their old
// values.
FileProblem openRegularFile(const std::string& path, int* fd, std::uint64_t* size, std::string* error) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int why = errno;
    struct stat link;
    if (why == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // There, but pointing nowhere: a file meant to be read, not an absent one.
      *error = path + ": is a link to a file that does not exist";
      return FileProblem::kUnreadable;
    }
    *error = path + ": cannot be opened (" + std::strerror(why) + ")";
    return why == ENOENT ? FileProblem::kMissing : FileProblem::kUnreadable;
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) {
    *error = path + ": cannot be examined (" + std::strerror(errno) + ")";
    return FileProblem::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": is " + kindOf(st.st_mode) + ", not a file";
    return FileProblem::kNotRegular;
  }
  *fd = file.fd;
  // The caller owns the descriptor now, so the destructor must not close it.
  file.fd = -1;
  *size = static_cast<std::uint64_t>(st.st_size);
  return FileProblem::kNone;
}

namespace {
FileStamp stampFrom(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // The seconds are widened before the multiplication: 5 s and 7 ns give 5000000007.
  s.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}
}  // namespace

FileStamp stampOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? stampFrom(st) : FileStamp();
}

FileProblem readRegularFile(const std::string& path, std::size_t limit, std::string* content, std::string* error,
                            FileStamp* stamp) {
  content->clear();
  Descriptor file{-1};
  std::uint64_t size = 0;
  const FileProblem problem = openRegularFile(path, &file.fd, &size, error);
  if (problem != FileProblem::kNone) return problem;
  if (stamp != nullptr) {
    struct stat st;
    *stamp = ::fstat(file.fd, &st) == 0 ? stampFrom(st) : FileStamp();
  }
  if (size > limit) {
    *error = path + ": larger than " + std::to_string(limit) + " bytes";
    return FileProblem::kTooLarge;
  }
  // The size may change while we read: read at most one byte past the limit.
  content->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  for (;;) {
    // The buffer is full, which does not prove the end of the file, so it grows and read is asked
    // again. With a limit of 100 and a file of 100 bytes it grows to 101: a read of 0 accepts the
    // file, one more byte refuses it.
    if (got == content->size()) {
      if (content->size() > limit) break;
      content->resize(std::min(limit + 1, content->size() + 65536));
    }
    const ssize_t n = ::read(file.fd, &(*content)[got], content->size() - got);
    // A signal arrived before any data; nothing was consumed, so the same read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot be read (" + std::strerror(errno) + ")";
      content->clear();
      return FileProblem::kUnreadable;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content->resize(got);
  if (got > limit) {
    *error = path + ": larger than " + std::to_string(limit) + " bytes";
    content->clear();
    return FileProblem::kTooLarge;
  }
  return FileProblem::kNone;
}

// Trailing slashes do not count: "a/b//" gives "b", while "/" gives an empty name.
std::string fileName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty result means either a regular file or a path that stat cannot examine.
std::string specialFileKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  return kindOf(st.st_mode);
}

std::string pathInFolder(const std::string& folder, const std::string& path) {
  if (folder.empty() || (!path.empty() && path[0] == '/')) return path;
  return folder.back() == '/' ? folder + path : folder + "/" + path;
}

bool isInsideFolder(const std::string& path, const std::string& folder) {
  char resolvedPath[PATH_MAX];
  char resolvedFolder[PATH_MAX];
  if (::realpath(path.c_str(), resolvedPath) == nullptr || ::realpath(folder.c_str(), resolvedFolder) == nullptr)
    return false;
  const std::string p(resolvedPath);
  std::string f(resolvedFolder);
  // The closing slash makes the prefix end at a whole component, so "/a/model2/x" is not inside
  // "/a/model".
  if (f != "/") f += '/';
  return p.compare(0, f.size(), f) == 0;
}

}  // namespace host
}  // namespace vrx
