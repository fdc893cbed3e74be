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

/// An item's identifier, as the model's datapool file numbers it.
using ItemId = std::uint32_t;
/// Identifiers handed out by getItemIds and getChangedItemIds.
using ItemIdArray = Array<ItemId>;

/// Item type identifiers passed to getItem.
namespace ItemType {
constexpr int kAny = 2;              ///< Whatever type the item has.
constexpr int kBoolean = 4;          ///< One byte, 0 or 1.
constexpr int kInteger = 5;          ///< A 32-bit signed integer.
constexpr int kText = 8;             ///< A text the datapool copies.
constexpr int kImageReference = 9;   ///< An ImageRef: a resourcer handle.
constexpr int kIntegerList = 11;     ///< A list of 32-bit integers.
constexpr int kTextList = 14;        ///< A list of texts.
}  // namespace ItemType

/// An item of the datapool; main task only.
class DatapoolItem : public InterfaceBase {
 public:
  ~DatapoolItem() override = default;
  /// The item's identifier.
  virtual ItemId id() const = 0;
  /// Its ItemType.
  virtual int type() const = 0;
  virtual void reservedSlot3() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot4() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot5() {}  ///< Placeholder that keeps the later slots in place.
  /// Reports the item as changed to the datapool's change handlers.
  virtual void notify() = 0;
};

/// A single value: integer, boolean, text or image reference. `get` and `set`
/// take the address of a value of the item's own kind: int32 for integers, one
/// byte for booleans, `const char*` for texts, ImageRef for image references.
class DatapoolValue : public DatapoolItem {
 public:
  ~DatapoolValue() override = default;
  virtual void reservedSlot7() {}  ///< Placeholder that keeps the later slots in place.
  /// Copies the value to `value` (the item's own kind, see above).
  virtual void get(void* value) const = 0;
  /// The value as an integer (integers and booleans).
  virtual std::int32_t value() const = 0;
  /// Writes the value from `value`; published at the next commit.
  virtual void set(const void* value) = 0;
};

/// Moves the visible part of a windowed list.
class ListWindow : public InterfaceBase {
 public:
  ~ListWindow() override = default;
  virtual void reservedSlot1() {}  ///< Placeholder that keeps the later slots in place.
  /// Shows elements [first, first + count) of the list.
  virtual void setRange(std::uint32_t first, std::uint32_t count) = 0;
};

/// A list of integers or of texts. For texts, setAt copies the text it is
/// given (the address of a `const char*`); at answers 0.
class DatapoolList : public DatapoolItem {
 public:
  ~DatapoolList() override = default;
  virtual void reservedSlot7() {}  ///< Placeholder that keeps the later slots in place.
  /// The number of elements.
  virtual std::uint32_t length() const = 0;
  /// Grows (with 0 or empty texts) or cuts the list to `length`.
  virtual void setLength(std::uint32_t length) = 0;
  virtual void reservedSlot10() {}  ///< Placeholder that keeps the later slots in place.
  /// Makes the list windowed (a view of part of it) or whole.
  virtual void setWindowed(bool windowed) = 0;
  /// The list's window, or an empty holder when the list is not windowed.
  virtual RefCountedPtr<ListWindow> window() = 0;
  virtual void reservedSlot13() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot14() {}  ///< Placeholder that keeps the later slots in place.
  /// Element `index` of an integer list (0 for a text list or out of range).
  virtual std::int32_t at(std::uint32_t index) const = 0;
  /// Writes element `index` from `value` (an int32, or a `const char*`).
  virtual void setAt(std::uint32_t index, const void* value) = 0;
  virtual void reservedSlot17() {}  ///< Placeholder that keeps the later slots in place.
  /// Appends an integer.
  virtual void append(std::int32_t value) = 0;
};

/// Not counted: the datapool owns its loader.
class DatapoolLoader {
 public:
  virtual ~DatapoolLoader() = default;
  /// Loads the datapool file at `path`; false when it cannot be read or parsed.
  virtual bool load(const char* path, int mode, int flags) = 0;
};

/// The host's datapool service.
class Datapool : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::datapool::Datapool"; }
  ~Datapool() override = default;

  virtual void reservedSlot1() {}  ///< Placeholder that keeps the later slots in place.
  /// The loader of datapool files (owned by the datapool).
  virtual DatapoolLoader* loader() = 0;
  /// Publishes the items written since the last commit to the observers.
  virtual bool commit() = 0;
  /// Takes in the changes that arrived since the last update.
  virtual bool update() = 0;
  /// Fill `ids` (appending, storage from vrx_mem_malloc); false on failure.
  virtual bool getItemIds(ItemIdArray& ids) = 0;
  /// Appends the items changed since the last update to `ids`; false on failure
  /// (the changes then stay for the next pass).
  virtual bool getChangedItemIds(ItemIdArray& ids) = 0;
  /// The datapool keeps its own copy of the delegate.
  virtual bool registerChangeHandler(const Delegate<int()>& handler) = 0;
  virtual void reservedSlot8() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot9() {}  ///< Placeholder that keeps the later slots in place.
  /// The item, or an empty holder when there is none of that type.
  virtual RefCountedPtr<DatapoolItem> getItem(int type, ItemId id) = 0;
};

}  // namespace datapool
}  // namespace vrx

#endif
