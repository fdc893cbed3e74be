// The plugin files a served session runs on. Every file a run loads is
// copied into a private folder first and the copy is what is loaded: a
// rebuild that rewrites the original in place never changes a library the
// running session has mapped, and a reload loads a file the loader has not
// seen under that path. The originals are watched with inotify; a change is
// reported once the file has been left alone for the settle time.
//
// Only regular files of at most kMaxPluginFileBytes are copied or compared,
// a chunk at a time: an original replaced by a directory, a FIFO or a link
// to a device is opened without blocking, never read, and reported as
// changed; staging it fails with one line.
//
// Copies live in generations: the current one (what the session runs on)
// and, while a reload is tried, a staged one made from the originals as they
// are then; commit() makes it current, discard() drops it. All copies go
// with the object.
//
// Threads: fileFor, stage, staged, commit, discard from the main task; the
// watch thread calls the change callback; changed() from either (one mutex).
#ifndef VRX_HOST_PLUGINFILES_H
#define VRX_HOST_PLUGINFILES_H

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vrx {
namespace host {

// The largest plugin file copied or compared, in bytes.
constexpr std::size_t kMaxPluginFileBytes = std::size_t{1} << 30;

class PluginFiles {
 public:
  PluginFiles() = default;
  PluginFiles(const PluginFiles&) = delete;
  PluginFiles& operator=(const PluginFiles&) = delete;
  ~PluginFiles();

  // The file to load for the plugin `name` found at `original`: its staged
  // copy while a reload is tried, else its current copy (made now the first
  // time). `original` itself when no copy can be made (the load then reads
  // the original, as a batch run does).
  std::string fileFor(const std::string& name, const std::string& original);
  // Copies every original taken so far anew, as the staged generation;
  // false with one line why (an original that cannot be read).
  bool stage(std::string* error);
  // The staged copies by plugin name (for a trial run's --plugin-file).
  std::vector<std::pair<std::string, std::string>> staged() const;
  void commit();
  void discard();
  // `text` with the path of every copy replaced by its original's.
  std::string withOriginals(std::string text) const;
  // The file names of the originals that differ from the copies the
  // session runs on (a missing original differs).
  std::vector<std::string> changed() const;
  // Starts the watch thread (before any run, so that no run counts it as a
  // thread a plugin left): from then on the folder of every original taken
  // is watched, and after each change that settled `onChange` gets
  // changed() when that is not empty or differs from what it got before.
  // False with one line why; std::system_error when the thread cannot be
  // started.
  bool watch(double settleMs, std::function<void(const std::vector<std::string>&)> onChange, std::string* error);

 private:
  struct Plugin {
    std::string name, original, copy, staged;
  };
  bool copyInto(const std::string& folder, const Plugin& plugin, std::size_t index, std::string* copy,
                std::string* error) const;
  void watchLoop(double settleMs, const std::function<void(const std::vector<std::string>&)>& onChange);

  mutable std::mutex m_mutex;
  std::vector<Plugin> m_plugins;
  std::string m_root;          // the private folder, made with the first copy
  unsigned m_generation = 0;   // folders m_root/<generation>
  int m_inotify = -1;
  int m_stop = -1;             // eventfd that ends the watch
  std::thread m_watcher;
};

}  // namespace host
}  // namespace vrx

#endif
