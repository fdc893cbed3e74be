// A datapool file's items, parsed once and kept small: 16 bytes an item, with
// integer and boolean values inline and texts and lists out of line. The
// folder read parses the file into a table; the datapool copies the table
// when a plugin loads that same file, instead of parsing it again.
//
// Bounds: a datapool file may be up to kMaxDatapoolFileBytes and define up to
// kMaxDatapoolItems items, so its memory follows the model (about the file's
// size while it is read, then the rows and their texts and lists).
//
// Not thread-safe; a table that is shared is only read.
#ifndef VRX_HOST_DATAPOOLTABLE_H
#define VRX_HOST_DATAPOOLTABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ItemValue.h"

namespace vrx {
namespace host {

constexpr std::size_t kMaxDatapoolFileBytes = 64u << 20;
constexpr std::uint32_t kMaxDatapoolItems = 1u << 20;

class DatapoolTable {
 public:
  struct Row {
    datapool::ItemId id;
    std::int32_t integer;  // int and bool items (0 or 1)
    std::uint32_t extra;   // text items: index in texts; lists: index in lists
    std::uint8_t type;     // a datapool::ItemType
    std::uint8_t flags;    // for the datapool's own bookkeeping; 0 here
  };

  // In the file's order.
  const std::vector<Row>& rows() const { return m_rows; }
  const std::vector<std::string>& texts() const { return m_texts; }
  const std::vector<ItemValue>& lists() const { return m_lists; }
  // The row of item `id`, null when there is none.
  const Row* find(datapool::ItemId id) const;
  // For the datapool that takes the table over: values and flags may change,
  // identifiers and types may not (the lookup depends on them). The datapool
  // moves the lists into its list objects, so value() and definitions() are
  // for a table that still has them.
  std::vector<Row>& rows() { return m_rows; }
  std::vector<std::string>& texts() { return m_texts; }
  std::vector<ItemValue>& lists() { return m_lists; }
  Row* find(datapool::ItemId id) { return const_cast<Row*>(static_cast<const DatapoolTable*>(this)->find(id)); }
  // The position of the row that comes `n`th in identifier order.
  std::size_t byIdentifier(std::size_t n) const { return m_consecutive ? n : m_byId[n]; }
  // A row's value as the grammar gives it (ItemValue.h).
  ItemValue value(const Row& row) const;
  // Every item, in the file's order.
  std::vector<ItemDefinition> definitions() const;

  // Parses a datapool file: false with "FILE:LINE: message" for the first
  // broken line, and nothing kept. With showInput false (a file outside the
  // model folder) the message echoes nothing the file says.
  bool parse(const std::string& path, const std::string& content, std::string* error, bool showInput = true);

 private:
  bool index(std::uint32_t rows, std::uint64_t* firstDuplicate);

  std::vector<Row> m_rows;
  std::vector<std::string> m_texts;
  std::vector<ItemValue> m_lists;
  // Lookup: by position when row i holds identifier m_first + i (as datapool
  // files number their items), else through a hash table of row positions.
  // m_byId lists the row positions in identifier order (getItemIds).
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  // The product's high bits, so that identifiers alike in their low bits spread.
  std::size_t home(datapool::ItemId id) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> m_shift);
  }
  bool m_consecutive = true;
  datapool::ItemId m_first = 0;
  std::vector<std::uint32_t> m_byId;
  std::vector<std::uint32_t> m_slots;
  std::size_t m_mask = 0;
  unsigned m_shift = 63;
};

}  // namespace host
}  // namespace vrx

#endif
