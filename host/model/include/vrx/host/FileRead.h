// Reading the files a model folder names (model, settings, scenario and
// datapool files, images, plugin files for --check). Those files come from
// other people's machines, so each read is bounded and only regular files
// are read: the file is opened without blocking and its type checked on the
// open descriptor, so a FIFO, a device or a directory is refused at once
// instead of blocking the runner or reading forever.
//
// Thread-safe (no shared state).
#ifndef VRX_HOST_FILEREAD_H
#define VRX_HOST_FILEREAD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrx {
namespace host {

enum class FileProblem { kNone, kMissing, kNotRegular, kTooLarge, kUnreadable };

// Which file a read saw: device, inode, size and modification time. Equal
// stamps mean the same file, unchanged (as far as the file system tells).
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modifiedNs = -1;
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs;
  }
};
// The stamp of the file at `path` now (modifiedNs -1 when there is none).
FileStamp stampOf(const std::string& path);

// Reads at most `limit` bytes of the regular file at `path` into `content`.
// On failure `error` is one line naming the file and what is wrong with it
// ("PATH: is a directory, not a file", "PATH: larger than N bytes", ...).
// `stamp`, when given, gets the stamp of the file read.
FileProblem readRegularFile(const std::string& path, std::size_t limit, std::string* content, std::string* error,
                            FileStamp* stamp = nullptr);

// Opens the regular file at `path` for reading (without blocking); on
// success `*fd` is the open descriptor (the caller closes it) and `*size` its
// size in bytes.
FileProblem openRegularFile(const std::string& path, int* fd, std::uint64_t* size, std::string* error);

// What the file at `path` is when it is not a regular file ("a directory",
// "a FIFO", ...); empty for a regular file or one that does not exist.
std::string specialFileKind(const std::string& path);

// The last part of a path ("lib/libx.so" -> "libx.so"; trailing '/' ignored).
std::string fileName(const std::string& path);
bool isDirectory(const std::string& path);

// A path as a model file or a setting gives it: an absolute one as it is, a
// relative one inside `folder` (no folder: as it is).
std::string pathInFolder(const std::string& folder, const std::string& path);

// True when `path` lies inside `folder` once both are resolved.
bool isInsideFolder(const std::string& path, const std::string& folder);

}  // namespace host
}  // namespace vrx

#endif
