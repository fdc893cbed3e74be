// Typed reads and writes of datapool items. The datapool's own operations
// take an item type code and the address of a value (Datapool.h); these
// helpers pair each C++ type with its code so that a mismatch is a compile
// error rather than a wrong read:
//
//   std::int32_t speed = 0;
//   if (readItem(*m_datapool, 12, &speed)) writeItem(*m_datapool, 11, speed);
//
// A missing item, or one of another type, makes a read answer false and
// leave the value as it was, and a write answer false and change nothing.
//
// Threads: the main task, like every item read and write.
#ifndef VRX_DATAPOOL_TYPEDITEMS_H
#define VRX_DATAPOOL_TYPEDITEMS_H

#include <cstdint>

#include "vrx/datapool/Datapool.h"

namespace vrx {
namespace datapool {

inline bool readItem(Datapool& pool, ItemId id, std::int32_t* value) {
  RefCountedPtr<DatapoolValue> item(pool.getItem(ItemType::kInteger, id));
  if (!item.valid()) return false;
  item->get(value);
  return true;
}

inline bool readItem(Datapool& pool, ItemId id, bool* value) {
  RefCountedPtr<DatapoolValue> item(pool.getItem(ItemType::kBoolean, id));
  if (!item.valid()) return false;
  std::uint8_t byte = 0;  ///< booleans are one byte
  item->get(&byte);
  *value = byte != 0;
  return true;
}

/// The text stays valid until the item is written again.
inline bool readItem(Datapool& pool, ItemId id, const char** text) {
  RefCountedPtr<DatapoolValue> item(pool.getItem(ItemType::kText, id));
  if (!item.valid()) return false;
  item->get(text);
  return true;
}

inline bool writeItem(Datapool& pool, ItemId id, std::int32_t value) {
  RefCountedPtr<DatapoolValue> item(pool.getItem(ItemType::kInteger, id));
  if (!item.valid()) return false;
  item->set(&value);
  return true;
}

inline bool writeItem(Datapool& pool, ItemId id, bool value) {
  RefCountedPtr<DatapoolValue> item(pool.getItem(ItemType::kBoolean, id));
  if (!item.valid()) return false;
  const std::uint8_t byte = value ? 1 : 0;
  item->set(&byte);
  return true;
}

/// The datapool copies the text.
inline bool writeItem(Datapool& pool, ItemId id, const char* text) {
  RefCountedPtr<DatapoolValue> item(pool.getItem(ItemType::kText, id));
  if (!item.valid()) return false;
  item->set(&text);
  return true;
}

}  // namespace datapool
}  // namespace vrx

#endif
