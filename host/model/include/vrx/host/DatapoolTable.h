// A datapool file's items, parsed once and kept small: 16 bytes an item, with
// integer and boolean values inline and texts and lists out of line. List
// elements are packed: 4 bytes an integer, and a text list's texts as one run
// of characters with 4 bytes an element for where each ends, so a list item
// costs what an integer item costs plus its elements. The folder read parses
// the file into a table; the datapool copies the table when a plugin loads
// that same file, instead of parsing it again.
//
// Bounds: a datapool file may be up to kMaxDatapoolFileBytes and define up to
// kMaxDatapoolItems items, so its memory follows the model (about the file's
// size while it is read, then the rows and their texts and lists).
//
// Not thread-safe; a table that is shared is only read.
#ifndef VRX_HOST_DATAPOOLTABLE_H
#define VRX_HOST_DATAPOOLTABLE_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ItemValue.h"

namespace vrx {
namespace host {

constexpr std::size_t kMaxDatapoolFileBytes = 64u << 20;
constexpr std::uint32_t kMaxDatapoolItems = 1u << 20;

// Runs of elements, each kept contiguous, in blocks that never move or grow
// once made (a new block, as large as all before it, takes a run that does
// not fit): appending copies nothing stored and frees nothing, so a table of
// many lists leaves no freed blocks behind in the heap. Elements are numbered
// in the order appended, across blocks. A copy is exact and only read.
template <typename T>
class PackedRuns {
 public:
  // Appends [first, first + n) as one run; the number of its first element.
  std::uint32_t append(const T* first, std::size_t n) {
    const std::uint32_t at = m_size;
    if (n == 0) return at;
    if (m_blocks.empty() || m_blocks.back().items.capacity() - m_blocks.back().items.size() < n) {
      m_blocks.push_back(Block{m_size, {}});
      m_blocks.back().items.reserve(std::max<std::size_t>({n, m_size, 1024}));
    }
    m_blocks.back().items.insert(m_blocks.back().items.end(), first, first + n);
    m_size += static_cast<std::uint32_t>(n);
    return at;
  }
  // Element `index` (below size()); the run it starts is contiguous from it.
  const T* at(std::uint32_t index) const {
    std::size_t block = m_blocks.size() - 1;
    while (m_blocks[block].start > index) --block;  // few blocks: they double
    return m_blocks[block].items.data() + (index - m_blocks[block].start);
  }
  std::uint32_t size() const { return m_size; }

 private:
  struct Block {
    std::uint32_t start;   // number of its first element
    std::vector<T> items;  // never grown past the capacity it was made with
  };
  std::vector<Block> m_blocks;
  std::uint32_t m_size = 0;
};

class DatapoolTable {
 public:
  struct Row {
    datapool::ItemId id;
    std::int32_t integer;  // int and bool items (0 or 1); lists: their number of elements
    std::uint32_t extra;   // text items: index in texts; lists: index of their first element
    std::uint8_t type;     // a datapool::ItemType
    std::uint8_t flags;    // for the datapool's own bookkeeping; 0 here
  };

  // A list's elements where the table keeps them. It points into the
  // table's blocks, which a move or swap of the table carries along, so it
  // stays valid until the table that holds them goes.
  struct ListView {
    std::uint32_t length = 0;
    const std::int32_t* integers = nullptr;  // integer lists
    const std::uint32_t* ends = nullptr;     // text lists: where each element ends, as a character number
    const char* chars = nullptr;             // the list's first character (null when it has none)
    std::uint32_t start = 0;                 // the number of that character
    std::string text(std::uint32_t i) const {
      const std::uint32_t begin = i == 0 ? start : ends[i - 1];
      return ends[i] == begin ? std::string() : std::string(chars + (begin - start), ends[i] - begin);
    }
  };

  // In the file's order.
  const std::vector<Row>& rows() const { return m_rows; }
  const std::vector<std::string>& texts() const { return m_texts; }
  // The elements of a list row.
  ListView list(const Row& row) const;
  // The row of item `id`, null when there is none.
  const Row* find(datapool::ItemId id) const;
  // For the datapool that takes the table over: values and flags may change,
  // identifiers and types may not (the lookup depends on them), and list
  // rows keep their elements (the datapool's list objects copy them when
  // first written).
  std::vector<Row>& rows() { return m_rows; }
  std::vector<std::string>& texts() { return m_texts; }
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
  // Elements of every list, in the file's order: a list's are one run.
  PackedRuns<std::int32_t> m_listIntegers;
  PackedRuns<std::uint32_t> m_listTextEnds;
  PackedRuns<char> m_listChars;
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
