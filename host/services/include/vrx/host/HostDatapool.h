// The stand-in host's datapool: typed items (integer, boolean, text, image
// reference, integer list, text list) loaded from a datapool file.
//
// Change tracking:
//  - A write from outside (writeExternal, the scenario) or an item's notify is
//    queued and reported at once to every change handler. The queued values
//    are applied by the next `update`, which also makes their identifiers the
//    answer of getChangedItemIds (each identifier once, in arrival order).
//  - Writes made through the item interfaces mark the item; `commit` reports
//    the marked items, in the order first written, to the commit observer.
//    Such writes are not reported back to the change handlers.
//
// Text lists may be windowed: only rows inside the current window are stored,
// so a list's cost is its window's, whatever its length. A window may cover
// at most kMaxWindowRows of the rows that exist (from its first row up to
// first + count, wrapping in 32 bits, cut at the length; a larger cover
// leaves it empty, whatever count it asked for on a shorter list) and a list
// longer than kMaxWindowedListRows gets no window: both are traced as
// limits, and the plugin gets the answer it would get if there were no
// memory for them.
//
// Loaded from a datapool file (ModelFiles.h: parseDatapoolFile).
//
// Threads: writeExternal and the change handlers may run on any thread;
// everything else belongs to the main task. With main-task checking on, a
// call from another thread is reported to the misuse handler.
#ifndef VRX_HOST_HOSTDATAPOOL_H
#define VRX_HOST_HOSTDATAPOOL_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ItemValue.h"
#include "vrx/host/MainTaskCheck.h"
#include "vrx/resourcer/Resourcer.h"

namespace vrx {
namespace host {

// Limits a device's datapool has too: rows one window shows, and rows of a
// windowed list that can be given a window at all.
constexpr std::uint32_t kMaxWindowRows = 4096;
constexpr std::uint32_t kMaxWindowedListRows = 1u << 24;

// Host-side view of an item: trace text and applying outside writes.
class ItemOps {
 public:
  virtual std::string describe() const = 0;
  virtual void apply(const ItemValue& value) = 0;

 protected:
  ~ItemOps() = default;
};

class HostDatapool : public datapool::Datapool {
 public:
  HostDatapool();
  ~HostDatapool() override;

  datapool::DatapoolLoader* loader() override;
  bool commit() override;
  bool update() override;
  bool getItemIds(datapool::ItemIdArray& ids) override;
  bool getChangedItemIds(datapool::ItemIdArray& ids) override;
  bool registerChangeHandler(const Delegate<int()>& handler) override;
  RefCountedPtr<datapool::DatapoolItem> getItem(int type, datapool::ItemId id) override;

  // Host side.
  // Parses and replaces all items; on failure nothing changes. A file outside
  // the model folder (setModelFolder) is refused without echoing its content.
  bool loadFile(const std::string& path, std::string* error);
  void setModelFolder(std::string folder) { m_modelFolder = std::move(folder); }
  // The same from text in memory; `path` names it in errors.
  bool loadContent(const std::string& path, const std::string& content, std::string* error);
  // The last load failure (empty when the last load succeeded).
  std::string loadError() const;
  // Checks that `value` fits item `id`, queues it and reports the change.
  bool writeExternal(datapool::ItemId id, const ItemValue& value, std::string* error);
  // Called by commit with the identifiers written since the last commit.
  using CommitObserver = std::function<void(const std::vector<datapool::ItemId>& ids)>;
  void setCommitObserver(CommitObserver observer);
  // One-line description of an item's value for the trace ("" when absent).
  std::string describe(datapool::ItemId id) const;
  // Describes an image item's entry in the trace (default: its handle).
  using ImageDescriber = std::function<std::string(resourcer::ResourceHandle handle)>;
  void setImageDescriber(ImageDescriber describer) { m_imageDescriber = std::move(describer); }
  std::string describeImage(resourcer::ResourceHandle handle) const {
    return m_imageDescriber ? m_imageDescriber(handle) : "image handle " + std::to_string(handle);
  }
  // Image handle held by item `id` (0 when none).
  resourcer::ResourceHandle imageHandle(datapool::ItemId id) const;
  // Drops every change handler (shutdown, before the handlers' owners go)
  // and waits until no handler call is running: once it returns, no handler
  // runs or starts. Not from inside a change handler (it would wait for itself).
  void discardChangeHandlers();
  // Releases every item (shutdown, while the resourcer still exists).
  void clearItems();
  std::size_t changeHandlerCount() const;

  // Main-task checking: calls of the item and pool operations from another
  // thread than `thread` are reported to the handler. Set it before other
  // threads use the datapool; it is read without a lock on every call.
  using MisuseHandler = MainTaskCheck::Handler;
  void checkMainTask(std::thread::id thread, MisuseHandler handler) { m_mainTask.set(thread, std::move(handler)); }

  // Called by items when written through their interfaces.
  void markWritten(datapool::ItemId id);
  void markNotified(datapool::ItemId id);
  void checkThread(const char* operation) const { m_mainTask.check("datapool", operation); }

 private:
  class Loader;
  void fireChangeHandlers();

  std::unique_ptr<Loader> m_loader;
  struct Entry {
    datapool::ItemId id;
    int type;
    RefCountedPtr<datapool::DatapoolItem> item;
    ItemOps* ops;  // the same object, host view
    // Main task only: listed in m_changed, in m_written.
    bool changed = false;
    bool written = false;
  };
  // The items by identifier, in increasing order. Lookup is by position when
  // the identifiers are consecutive (as datapool files number them), else
  // through a hash index; either way a pass costs the same per item whatever
  // the number of items.
  class ItemTable {
   public:
    bool make(const std::vector<ItemDefinition>& definitions, HostDatapool* pool);
    Entry* find(datapool::ItemId id) {
      if (m_consecutive) {
        const std::uint64_t at = static_cast<std::uint64_t>(id) - m_first;
        return id >= m_first && at < m_entries.size() ? &m_entries[at] : nullptr;
      }
      const auto it = m_index.find(id);
      return it == m_index.end() ? nullptr : &m_entries[it->second];
    }
    const Entry* find(datapool::ItemId id) const { return const_cast<ItemTable*>(this)->find(id); }
    const std::vector<Entry>& entries() const { return m_entries; }
    void swap(ItemTable& other) {
      m_entries.swap(other.m_entries);
      m_index.swap(other.m_index);
      std::swap(m_consecutive, other.m_consecutive);
      std::swap(m_first, other.m_first);
    }

   private:
    std::vector<Entry> m_entries;
    std::unordered_map<datapool::ItemId, std::uint32_t> m_index;  // empty when consecutive
    bool m_consecutive = true;
    datapool::ItemId m_first = 0;
  };
  // Replaced only on the main task (loads, clearItems), under m_mutex, which
  // writeExternal holds to read it from any thread; the main task reads it
  // without the lock.
  ItemTable m_items;
  // In order of arrival and of first write; the entries' flags say whether an
  // identifier is already there.
  std::vector<datapool::ItemId> m_changed;  // answer of getChangedItemIds
  std::vector<datapool::ItemId> m_written;  // answer of the next commit
  std::string m_loadError;
  std::string m_modelFolder;
  CommitObserver m_commitObserver;
  ImageDescriber m_imageDescriber;

  // Shared with other threads.
  mutable std::mutex m_mutex;
  struct Pending {
    datapool::ItemId id;
    bool hasValue;
    ItemValue value;
  };
  std::vector<Pending> m_pending;
  std::vector<Pending> m_applying;  // main task: the batch update applies, kept for its capacity
  std::vector<Delegate<int()>> m_handlers;
  std::size_t m_delivering = 0;  // fireChangeHandlers calls running handlers
  std::condition_variable m_delivered;
  MainTaskCheck m_mainTask;
};

}  // namespace host
}  // namespace vrx

#endif
