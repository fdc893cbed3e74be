// The host's datapool: typed items addressed by 32-bit identifiers, with
// change tracking between `update` and `commit`.
//
// Threads: every read and write of items, and update/commit, belong to the
// main task. The change handler may be called on any thread; it should only
// post work to the main-task dispatcher.
#ifndef VRX_DATAPOOL_DATAPOOL_H
#define VRX_DATAPOOL_DATAPOOL_H

#include <cstdint>

#include "vrx/container/Array.h"
#include "vrx/utils/DelegateGen.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {
namespace datapool {

using ItemId = std::uint32_t;
using ItemIdArray = Array<ItemId>;

// Item type identifiers passed to getItem.
namespace ItemType {
constexpr int kAny = 2;
constexpr int kBoolean = 4;
constexpr int kInteger = 5;
constexpr int kText = 8;
constexpr int kImageReference = 9;
constexpr int kIntegerList = 11;
constexpr int kTextList = 14;
}  // namespace ItemType

class DatapoolItem : public InterfaceBase {
 public:
  ~DatapoolItem() override = default;
  virtual ItemId id() const = 0;
  virtual int type() const = 0;
  virtual void reservedSlot3() {}
  virtual void reservedSlot4() {}
  virtual void reservedSlot5() {}
  // Reports the item as changed to the datapool's change handlers.
  virtual void notify() = 0;
};

// A single value: integer, boolean, text or image reference. `get` and `set`
// take the address of a value of the item's own kind: int32 for integers, one
// byte for booleans, `const char*` for texts, ImageRef for image references.
class DatapoolValue : public DatapoolItem {
 public:
  ~DatapoolValue() override = default;
  virtual void reservedSlot7() {}
  virtual void get(void* value) const = 0;
  virtual std::int32_t value() const = 0;
  virtual void set(const void* value) = 0;
};

// Moves the visible part of a windowed list.
class ListWindow : public InterfaceBase {
 public:
  ~ListWindow() override = default;
  virtual void reservedSlot1() {}
  virtual void setRange(std::uint32_t first, std::uint32_t count) = 0;
};

// A list of integers or of texts. For texts, setAt copies the text it is
// given (the address of a `const char*`); at answers 0.
class DatapoolList : public DatapoolItem {
 public:
  ~DatapoolList() override = default;
  virtual void reservedSlot7() {}
  virtual std::uint32_t length() const = 0;
  virtual void setLength(std::uint32_t length) = 0;
  virtual void reservedSlot10() {}
  virtual void setWindowed(bool windowed) = 0;
  // The list's window, or an empty holder when the list is not windowed.
  virtual RefCountedPtr<ListWindow> window() = 0;
  virtual void reservedSlot13() {}
  virtual void reservedSlot14() {}
  virtual std::int32_t at(std::uint32_t index) const = 0;
  virtual void setAt(std::uint32_t index, const void* value) = 0;
  virtual void reservedSlot17() {}
  virtual void append(std::int32_t value) = 0;
};

// Not counted: the datapool owns its loader.
class DatapoolLoader {
 public:
  virtual ~DatapoolLoader() = default;
  virtual bool load(const char* path, int mode, int flags) = 0;
};

class Datapool : public InterfaceBase {
 public:
  static const char* catalogName() { return "vrx::datapool::Datapool"; }
  ~Datapool() override = default;

  virtual void reservedSlot1() {}
  virtual DatapoolLoader* loader() = 0;
  // Publishes the items written since the last commit to the observers.
  virtual bool commit() = 0;
  // Takes in the changes that arrived since the last update.
  virtual bool update() = 0;
  // Fill `ids` (appending, storage from vrx_mem_malloc); false on failure.
  virtual bool getItemIds(ItemIdArray& ids) = 0;
  virtual bool getChangedItemIds(ItemIdArray& ids) = 0;
  // The datapool keeps its own copy of the delegate.
  virtual bool registerChangeHandler(const Delegate<int()>& handler) = 0;
  virtual void reservedSlot8() {}
  virtual void reservedSlot9() {}
  // The item, or an empty holder when there is none of that type.
  virtual RefCountedPtr<DatapoolItem> getItem(int type, ItemId id) = 0;
};

}  // namespace datapool
}  // namespace vrx

#endif
