#include "vrx/host/DatapoolTable.h"

#include <algorithm>

#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace ItemType = datapool::ItemType;

const DatapoolTable::Row* DatapoolTable::find(datapool::ItemId id) const {
  if (m_consecutive) {
    const std::uint64_t at = static_cast<std::uint64_t>(id) - m_first;
    return id >= m_first && at < m_rows.size() ? &m_rows[at] : nullptr;
  }
  for (std::size_t slot = home(id);; slot = (slot + 1) & m_mask) {
    const std::uint32_t row = m_slots[slot];
    if (row == kEmpty) return nullptr;
    if (m_rows[row].id == id) return &m_rows[row];
  }
}

DatapoolTable::ListView DatapoolTable::list(const Row& row) const {
  ListView view;
  view.length = static_cast<std::uint32_t>(row.integer);
  if (view.length == 0) return view;
  if (row.type == ItemType::kIntegerList) {
    view.integers = m_listIntegers.at(row.extra);
  } else if (row.type == ItemType::kTextList) {
    // A list's characters follow those of the element before it.
    view.ends = m_listTextEnds.at(row.extra);
    view.start = row.extra == 0 ? 0 : *m_listTextEnds.at(row.extra - 1);
    if (view.ends[view.length - 1] > view.start) view.chars = m_listChars.at(view.start);
  } else {
    view.length = 0;
  }
  return view;
}

ItemValue DatapoolTable::value(const Row& row) const {
  ItemValue value;
  value.type = row.type;
  switch (row.type) {
    case ItemType::kInteger:
    case ItemType::kBoolean: value.integer = row.integer; break;
    case ItemType::kText: value.text = m_texts[row.extra]; break;
    case ItemType::kIntegerList: {
      const ListView view = list(row);
      value.integers.assign(view.integers, view.integers + view.length);
      break;
    }
    case ItemType::kTextList: {
      const ListView view = list(row);
      value.texts.reserve(view.length);
      for (std::uint32_t i = 0; i < view.length; ++i) value.texts.push_back(view.text(i));
      break;
    }
    default: break;
  }
  return value;
}

std::vector<ItemDefinition> DatapoolTable::definitions() const {
  std::vector<ItemDefinition> out;
  out.reserve(m_rows.size());
  for (const Row& row : m_rows) out.push_back(ItemDefinition{row.id, value(row)});
  return out;
}

// Indexes the first `rows` rows. When an identifier is defined twice,
// `*firstDuplicate` gets the row of the earliest second definition in file
// order and its first definition's row, packed high and low; else ~0.
bool DatapoolTable::index(std::uint32_t rows, std::uint64_t* firstDuplicate) {
  *firstDuplicate = ~0ull;
  m_first = rows == 0 ? 0 : m_rows[0].id;
  m_consecutive = true;
  for (std::uint32_t i = 0; i < rows && m_consecutive; ++i)
    m_consecutive = static_cast<std::uint64_t>(m_rows[i].id) == static_cast<std::uint64_t>(m_first) + i;
  m_byId.clear();
  m_slots.clear();
  if (m_consecutive) return true;  // consecutive identifiers are distinct
  m_byId.resize(rows);
  for (std::uint32_t i = 0; i < rows; ++i) m_byId[i] = i;
  // Ties keep file order, so within a run of one identifier the first row
  // is its first definition.
  std::stable_sort(m_byId.begin(), m_byId.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return m_rows[a].id < m_rows[b].id; });
  for (std::uint32_t i = 1; i < rows; ++i) {
    if (m_rows[m_byId[i]].id != m_rows[m_byId[i - 1]].id) continue;
    std::uint32_t first = i - 1;
    while (first > 0 && m_rows[m_byId[first - 1]].id == m_rows[m_byId[i]].id) --first;
    const std::uint64_t packed = static_cast<std::uint64_t>(m_byId[i]) << 32 | m_byId[first];
    if (packed < *firstDuplicate) *firstDuplicate = packed;
  }
  if (*firstDuplicate != ~0ull) return false;
  // Open addressing, at most half full: a lookup costs the same whatever
  // the number of items (4 to 8 bytes an item beside the order above).
  std::size_t size = 2;
  m_shift = 63;
  while (size < 2 * static_cast<std::size_t>(rows)) {
    size *= 2;
    --m_shift;
  }
  m_slots.assign(size, kEmpty);
  m_mask = size - 1;
  for (std::uint32_t i = 0; i < rows; ++i) {
    std::size_t slot = home(m_rows[i].id);
    while (m_slots[slot] != kEmpty) slot = (slot + 1) & m_mask;
    m_slots[slot] = i;
  }
  return true;
}

bool DatapoolTable::parse(const std::string& path, const std::string& content, std::string* error, bool showInput) {
  DatapoolTable parsed;
  std::vector<int> lineOf;  // of each row, for a refusal; freed with the parse
  std::string chars;                 // one text list's, kept for their capacity
  std::vector<std::uint32_t> ends;
  std::string why;
  int failedLine = 0;
  bool failedAfterId = false;  // the failed line's identifier and type were read
  ItemDefinition current{};
  if (content.size() > kMaxDatapoolFileBytes) {
    *error = lineSafe(path) + ": file is larger than " + std::to_string(kMaxDatapoolFileBytes) + " bytes";
    return false;
  }
  ModelLineReader reader(path, content);
  TextLine line;
  std::vector<Token> tokens;
  while (failedLine == 0 && reader.next(&line, error)) {
    tokens.clear();
    const auto fail = [&](const std::string& message) {
      why = message;
      failedLine = line.number;
    };
    if (!tokenize(line.text, &tokens, &why)) {
      failedLine = line.number;
      break;
    }
    if (tokens.size() < 2 || tokens[0].quoted || !parseUint32(tokens[0].text, &current.id)) {
      fail("expected '<id> <type> [<value>...]'" + (tokens.empty() ? std::string() : numberNote(tokens[0].text)));
      break;
    }
    const int type = tokens[1].quoted ? 0 : itemTypeFromName(tokens[1].text);
    if (type == 0) {
      fail("item " + std::to_string(current.id) + ": unknown type " + echo(tokens[1].text) +
           " (int, bool, text, image, intlist, textlist)");
      break;
    }
    if (parsed.m_rows.size() >= kMaxDatapoolItems) {
      fail("more than " + std::to_string(kMaxDatapoolItems) + " items");
      break;
    }
    tokens.erase(tokens.begin(), tokens.begin() + 2);
    ItemValue value;
    failedAfterId = true;
    if (!parseItemValue(type, current.id, tokens, ValueUse::kDefinition, &value, &why)) {
      failedLine = line.number;
      break;
    }
    failedAfterId = false;
    Row row{current.id, value.integer, 0, static_cast<std::uint8_t>(type), 0};
    if (type == ItemType::kText) {
      row.extra = static_cast<std::uint32_t>(parsed.m_texts.size());
      parsed.m_texts.push_back(std::move(value.text));
    } else if (type == ItemType::kIntegerList) {
      row.integer = static_cast<std::int32_t>(value.integers.size());
      row.extra = parsed.m_listIntegers.append(value.integers.data(), value.integers.size());
    } else if (type == ItemType::kTextList) {
      // Numbers fit in 32 bits: the characters are fewer than the file's bytes.
      row.integer = static_cast<std::int32_t>(value.texts.size());
      chars.clear();
      ends.clear();
      for (const std::string& text : value.texts) {
        chars += text;
        ends.push_back(parsed.m_listChars.size() + static_cast<std::uint32_t>(chars.size()));
      }
      parsed.m_listChars.append(chars.data(), chars.size());
      row.extra = parsed.m_listTextEnds.append(ends.data(), ends.size());
    }
    parsed.m_rows.push_back(row);
    lineOf.push_back(line.number);
  }
  if (failedLine == 0 && !error->empty()) {  // the line reader refused the file
    if (!showInput) hideOutsideInput(path, "a datapool file", error);
    return false;
  }
  // A second definition is refused at its line, before anything that line
  // says about its value, as a reader going down the file would find it.
  std::uint32_t rows = static_cast<std::uint32_t>(parsed.m_rows.size());
  if (failedAfterId) {
    parsed.m_rows.push_back(Row{current.id, 0, 0, 0, 0});
    lineOf.push_back(failedLine);
    ++rows;
  }
  std::uint64_t duplicate = 0;
  if (!parsed.index(rows, &duplicate)) {
    const std::uint32_t second = static_cast<std::uint32_t>(duplicate >> 32);
    why = "item " + std::to_string(parsed.m_rows[second].id) + ": already defined on line " +
          std::to_string(lineOf[static_cast<std::uint32_t>(duplicate)]);
    failedLine = lineOf[second];
  }
  if (failedLine != 0) {
    *error = locate(path, failedLine, why);
    if (!showInput) hideOutsideInput(path, "a datapool file", error);
    return false;
  }
  parsed.m_rows.shrink_to_fit();
  *this = std::move(parsed);
  return true;
}

}  // namespace host
}  // namespace vrx
