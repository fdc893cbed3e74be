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
// so a list's cost is its window's, whatever its length, and a list of any
// 32-bit length gets a window. A window may cover at most kMaxWindowRows of
// the rows that exist (from its first row up to first + count, wrapping in
// 32 bits, cut at the length); a larger cover leaves it empty, whatever
// count it asked for on a shorter list, traced as a limit: the plugin gets
// the answer it would get if there were no memory for it. A window refused
// for want of memory leaves the list with none (traced "window none") until
// a window's setRange gives it one.
//
// Loaded from a datapool file (DatapoolTable.h). The items are the rows of a
// DatapoolTable, 24 bytes an integer item, and a list's elements stay packed
// in the table: the host object a plugin gets for an item is made when asked
// for and goes when the last holder lets go; an object held past a load (or
// the shutdown) keeps the value it had then. A list object reads the table's
// elements until its first write copies them; from that write (or an outside
// write of the list) on, the load holds it, so what was written lasts as long
// as the load.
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
#include <vector>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/DatapoolTable.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/ItemValue.h"
#include "vrx/host/MainTaskCheck.h"
#include "vrx/resourcer/Resourcer.h"

namespace vrx {
namespace host {

// A limit a device's datapool has too: the rows one window shows.
constexpr std::uint32_t kMaxWindowRows = 4096;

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
  // Items already read from the file with this stamp (the model folder's
  // read): a load of that file, unchanged, copies them instead of reading
  // and parsing the file again. Kept until that load or the next prepare.
  void prepare(const FileStamp& stamp, std::shared_ptr<const DatapoolTable> items);
  // The last load failure (empty when the last load succeeded).
  std::string loadError() const;
  // Checks that `value` fits item `id`, queues it and reports the change.
  bool writeExternal(datapool::ItemId id, const ItemValue& value, std::string* error);
  // Called by commit with the identifiers written since the last commit.
  using CommitObserver = std::function<void(const std::vector<datapool::ItemId>& ids)>;
  void setCommitObserver(CommitObserver observer);
  // Told when a plugin asks for an item as a type it does not have (the
  // answer is empty, as for a missing item): a wrong-type read or write that
  // would otherwise fail without a word. Main task.
  using TypeMismatchObserver = std::function<void(const std::string& report)>;
  void setTypeMismatchObserver(TypeMismatchObserver observer) { m_typeMismatch = std::move(observer); }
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

  // The host object behind an item (HostDatapool.cpp).
  class Item;

 private:
  class Loader;
  class Items;  // one load's items
  void fireChangeHandlers();
  void loadTable(DatapoolTable table);

  std::unique_ptr<Loader> m_loader;
  // Replaced only on the main task (loads, clearItems), under m_mutex, which
  // writeExternal holds to read it from any thread; the main task reads it
  // without the lock. Never null.
  std::unique_ptr<Items> m_items;
  FileStamp m_preparedStamp;
  std::shared_ptr<const DatapoolTable> m_prepared;
  // In order of arrival and of first write; the entries' flags say whether an
  // identifier is already there.
  std::vector<datapool::ItemId> m_changed;  // answer of getChangedItemIds
  std::vector<datapool::ItemId> m_written;  // answer of the next commit
  std::string m_loadError;
  std::string m_modelFolder;
  CommitObserver m_commitObserver;
  TypeMismatchObserver m_typeMismatch;
  ImageDescriber m_imageDescriber;

  // Shared with other threads.
  mutable std::mutex m_mutex;
  // A notification or an outside write (its value in m_pendingValues): eight
  // bytes, since a start-up pass notifies every item.
  struct Pending {
    datapool::ItemId id;
    std::uint32_t value;  // index in the values, or kNoValue
  };
  static constexpr std::uint32_t kNoValue = 0xFFFFFFFFu;
  std::vector<Pending> m_pending;
  std::vector<ItemValue> m_pendingValues;
  // Main task: the batch update applies, kept for its capacity.
  std::vector<Pending> m_applying;
  std::vector<ItemValue> m_applyingValues;
  std::vector<Delegate<int()>> m_handlers;
  std::size_t m_delivering = 0;  // fireChangeHandlers calls running handlers
  std::condition_variable m_delivered;
  MainTaskCheck m_mainTask;
};

}  // namespace host
}  // namespace vrx

#endif
