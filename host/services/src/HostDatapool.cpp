#include "vrx/host/NoMemory.h"
#include "vrx/host/HostDatapool.h"

#include <algorithm>
#include <sstream>

#include "vrx/host/FileRead.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelText.h"
#include "vrx/resourcer/ImageRef.h"

namespace vrx {
namespace host {

using datapool::ItemId;
namespace ItemType = datapool::ItemType;

namespace {

// Largest integer list an item will hold; longer writes are cut at this size.
constexpr std::uint32_t kMaxIntegerListLength = 1u << 20;

class ValueItem : public datapool::DatapoolValue, public ItemOps {
 public:
  ValueItem(HostDatapool* pool, ItemId id, const ItemValue& initial) : m_pool(pool), m_id(id), m_type(initial.type) {
    m_integer = initial.integer;
    m_text = initial.text;
  }
  ~ValueItem() override { setImage(0, nullptr); }

  ItemId id() const override { return m_id; }
  int type() const override { return m_type; }
  void notify() override { m_pool->markNotified(m_id); }

  void get(void* value) const override {
    m_pool->checkThread("DatapoolValue::get");
    if (value == nullptr) return;
    switch (m_type) {
      case ItemType::kInteger: *static_cast<std::int32_t*>(value) = m_integer; break;
      case ItemType::kBoolean: *static_cast<std::uint8_t*>(value) = m_integer != 0 ? 1 : 0; break;
      case ItemType::kText: *static_cast<const char**>(value) = m_text.c_str(); break;
      default: break;  // an image reference cannot be copied out
    }
  }
  std::int32_t value() const override {
    m_pool->checkThread("DatapoolValue::value");
    return m_integer;
  }
  void set(const void* value) override {
    m_pool->checkThread("DatapoolValue::set");
    if (value == nullptr) return;
    switch (m_type) {
      case ItemType::kInteger: m_integer = *static_cast<const std::int32_t*>(value); break;
      case ItemType::kBoolean: m_integer = *static_cast<const std::uint8_t*>(value) != 0 ? 1 : 0; break;
      case ItemType::kText: {
        const char* text = *static_cast<const char* const*>(value);
        m_text = text != nullptr ? text : "";
        break;
      }
      case ItemType::kImageReference: {
        const resourcer::ImageRef* ref = static_cast<const resourcer::ImageRef*>(value);
        setImage(ref->m_handle, ref->m_owner);
        break;
      }
      default: return;
    }
    m_pool->markWritten(m_id);
  }

  std::string describe() const override {
    switch (m_type) {
      case ItemType::kBoolean: return m_integer ? "true" : "false";
      case ItemType::kText: return quoteText(m_text);
      case ItemType::kImageReference:
        return m_owner != nullptr ? m_pool->describeImage(m_handle) : "no image";
      default: return std::to_string(m_integer);
    }
  }
  void apply(const ItemValue& value) override {
    m_integer = value.integer;
    m_text = value.text;
  }

  resourcer::ResourceHandle handle() const { return m_owner != nullptr ? m_handle : 0; }

 private:
  // The item keeps its own reference to the entry, taken before the old one goes.
  void setImage(resourcer::ResourceHandle handle, resourcer::Resourcer* owner) {
    if (owner != nullptr) owner->retainHandle(handle);
    if (m_owner != nullptr) m_owner->releaseHandle(m_handle);
    m_handle = handle;
    m_owner = owner;
  }

  HostDatapool* m_pool;
  ItemId m_id;
  int m_type;
  std::int32_t m_integer = 0;
  std::string m_text;
  resourcer::ResourceHandle m_handle = 0;
  resourcer::Resourcer* m_owner = nullptr;
};

class IntListItem : public datapool::DatapoolList, public ItemOps {
 public:
  IntListItem(HostDatapool* pool, ItemId id, const ItemValue& initial)
      : m_pool(pool), m_id(id), m_values(initial.integers) {}

  ItemId id() const override { return m_id; }
  int type() const override { return ItemType::kIntegerList; }
  void notify() override { m_pool->markNotified(m_id); }

  std::uint32_t length() const override {
    m_pool->checkThread("DatapoolList::length");
    return static_cast<std::uint32_t>(m_values.size());
  }
  void setLength(std::uint32_t length) override {
    m_pool->checkThread("DatapoolList::setLength");
    m_values.resize(std::min(length, kMaxIntegerListLength));
    m_pool->markWritten(m_id);
  }
  void setWindowed(bool) override { m_pool->checkThread("DatapoolList::setWindowed"); }
  RefCountedPtr<datapool::ListWindow> window() override {
    m_pool->checkThread("DatapoolList::window");
    return RefCountedPtr<datapool::ListWindow>();
  }
  std::int32_t at(std::uint32_t index) const override {
    m_pool->checkThread("DatapoolList::at");
    return index < m_values.size() ? m_values[index] : 0;
  }
  void setAt(std::uint32_t index, const void* value) override {
    m_pool->checkThread("DatapoolList::setAt");
    if (value == nullptr || index >= m_values.size()) return;
    m_values[index] = *static_cast<const std::int32_t*>(value);
    m_pool->markWritten(m_id);
  }
  void append(std::int32_t value) override {
    m_pool->checkThread("DatapoolList::append");
    if (m_values.size() < kMaxIntegerListLength) m_values.push_back(value);
    m_pool->markWritten(m_id);
  }

  std::string describe() const override {
    std::string out = "[";
    for (std::size_t i = 0; i < m_values.size(); ++i) out += (i ? ", " : "") + std::to_string(m_values[i]);
    return out + "]";
  }
  void apply(const ItemValue& value) override { m_values = value.integers; }

 private:
  HostDatapool* m_pool;
  ItemId m_id;
  std::vector<std::int32_t> m_values;
};

class TextListItem;

class TextListWindow : public datapool::ListWindow {
 public:
  explicit TextListWindow(TextListItem* list);
  void setRange(std::uint32_t first, std::uint32_t count) override;

 private:
  RefCountedPtr<datapool::DatapoolItem> m_keep;  // the list outlives its window holders
  TextListItem* m_list;
};

class TextListItem : public datapool::DatapoolList, public ItemOps {
 public:
  TextListItem(HostDatapool* pool, ItemId id, const ItemValue& initial) : m_pool(pool), m_id(id) {
    for (std::size_t i = 0; i < initial.texts.size(); ++i) m_rows[static_cast<std::uint32_t>(i)] = initial.texts[i];
    m_length = static_cast<std::uint32_t>(initial.texts.size());
  }

  ItemId id() const override { return m_id; }
  int type() const override { return ItemType::kTextList; }
  void notify() override { m_pool->markNotified(m_id); }

  std::uint32_t length() const override {
    m_pool->checkThread("DatapoolList::length");
    return m_length;
  }
  void setLength(std::uint32_t length) override {
    m_pool->checkThread("DatapoolList::setLength");
    m_length = length;
    m_rows.erase(m_rows.lower_bound(length), m_rows.end());
    if (m_windowed) boundWindow();
    m_pool->markWritten(m_id);
  }
  void setWindowed(bool windowed) override {
    m_pool->checkThread("DatapoolList::setWindowed");
    if (windowed && !m_windowed) {
      m_windowed = true;
      boundWindow();
      dropOutside();
    }
    m_windowed = windowed;
    m_pool->markWritten(m_id);
  }
  RefCountedPtr<datapool::ListWindow> window() override {
    m_pool->checkThread("DatapoolList::window");
    if (!m_windowed) return RefCountedPtr<datapool::ListWindow>();
    if (m_length > kMaxWindowedListRows) {
      // A writer walks its window row by row; past this length that walk
      // alone could take minutes. No window, as when there is no memory.
      reportLimit("datapool: list " + std::to_string(m_id) + " of " + std::to_string(m_length) +
                  " rows gets no window, at most " + std::to_string(kMaxWindowedListRows) + " rows");
      return RefCountedPtr<datapool::ListWindow>();
    }
    RefCountedPtr<datapool::ListWindow> window(new TextListWindow(this));
    if (!window.valid()) reportNoMemory("datapool: no window for item " + std::to_string(m_id));
    return window;
  }
  std::int32_t at(std::uint32_t) const override {
    m_pool->checkThread("DatapoolList::at");
    return 0;
  }
  // Copies the text. A windowed list keeps only rows inside its window.
  void setAt(std::uint32_t index, const void* value) override {
    m_pool->checkThread("DatapoolList::setAt");
    if (value == nullptr || index >= m_length || (m_windowed && !inWindow(index))) return;
    const char* text = *static_cast<const char* const*>(value);
    m_rows[index] = text != nullptr ? text : "";
    m_pool->markWritten(m_id);
  }
  void append(std::int32_t) override { m_pool->checkThread("DatapoolList::append"); }

  void setRange(std::uint32_t first, std::uint32_t count) {
    m_pool->checkThread("ListWindow::setRange");
    m_first = first;
    m_count = count;
    boundWindow();
    dropOutside();
    m_pool->markWritten(m_id);
  }

  std::string describe() const override {
    std::string out = "length " + std::to_string(m_length);
    if (m_windowed) out += " window " + std::to_string(m_first) + "+" + std::to_string(m_count);
    out += " {";
    bool first = true;
    for (const auto& row : m_rows) {
      out += (first ? "" : ", ") + std::to_string(row.first) + ": " + quoteText(row.second);
      first = false;
    }
    return out + "}";
  }
  void apply(const ItemValue& value) override {
    m_rows.clear();
    m_length = static_cast<std::uint32_t>(value.texts.size());
    if (m_windowed) boundWindow();
    for (std::uint32_t i = 0; i < m_length; ++i) {
      if (!m_windowed || inWindow(i)) m_rows[i] = value.texts[i];
    }
  }
  std::size_t storedRows() const { return m_rows.size(); }

 private:
  // The window is [first, first + count) with the sum in 32 bits, as a
  // window writer computes it: a sum that wraps covers no row. Past the
  // length no row exists, so a huge count on a short list covers the list.
  std::uint32_t windowEnd() const {
    const std::uint64_t end = static_cast<std::uint64_t>(m_first) + m_count;
    return end > 0xFFFFFFFFull ? m_first : static_cast<std::uint32_t>(end);
  }
  std::uint32_t coveredRows() const {
    const std::uint32_t end = std::min(windowEnd(), m_length);
    return end > m_first ? end - m_first : 0;
  }
  // Stored rows grow with the rows covered: past the bound the window is
  // left empty, as when there is no memory for it, and the trace says why.
  void boundWindow() {
    if (coveredRows() <= kMaxWindowRows) return;
    reportLimit("datapool: window of item " + std::to_string(m_id) + " asks for " + std::to_string(m_count) +
                " rows, at most " + std::to_string(kMaxWindowRows));
    m_count = 0;
    dropOutside();
  }
  bool inWindow(std::uint32_t index) const { return index >= m_first && index < windowEnd(); }
  void dropOutside() {
    m_rows.erase(m_rows.begin(), m_rows.lower_bound(m_first));
    m_rows.erase(m_rows.lower_bound(windowEnd()), m_rows.end());
  }

  HostDatapool* m_pool;
  ItemId m_id;
  std::uint32_t m_length = 0;
  bool m_windowed = false;
  std::uint32_t m_first = 0;
  std::uint32_t m_count = 0;
  std::map<std::uint32_t, std::string> m_rows;
};

TextListWindow::TextListWindow(TextListItem* list) : m_keep(list), m_list(list) {}
void TextListWindow::setRange(std::uint32_t first, std::uint32_t count) { m_list->setRange(first, count); }

template <class Item>
bool makeEntry(HostDatapool* pool, const ItemDefinition& definition, RefCountedPtr<datapool::DatapoolItem>* item, ItemOps** ops) {
  Item* made = new Item(pool, definition.id, definition.value);
  if (made == nullptr) return false;
  *item = RefCountedPtr<datapool::DatapoolItem>(made);
  *ops = made;
  return true;
}

}  // namespace

class HostDatapool::Loader : public datapool::DatapoolLoader {
 public:
  explicit Loader(HostDatapool* pool) : m_pool(pool) {}
  // The mode and flag arguments are accepted and not used.
  bool load(const char* path, int, int) override {
    m_pool->checkThread("DatapoolLoader::load");
    std::string error;
    const bool ok = path != nullptr && m_pool->loadFile(path, &error);
    if (path == nullptr) m_pool->m_loadError = "datapool: load without a file path";
    return ok;
  }

 private:
  HostDatapool* m_pool;
};

HostDatapool::HostDatapool() : m_loader(new Loader(this)) {}

HostDatapool::~HostDatapool() { clearItems(); }

datapool::DatapoolLoader* HostDatapool::loader() { return m_loader.get(); }

void HostDatapool::markWritten(ItemId id) {
  Entry* entry = m_items.find(id);
  if (entry == nullptr) {
    // An item of an earlier load that a plugin still holds: rare, looked up.
    if (std::find(m_written.begin(), m_written.end(), id) == m_written.end()) m_written.push_back(id);
    return;
  }
  if (entry->written) return;
  entry->written = true;
  m_written.push_back(id);
}

void HostDatapool::markNotified(ItemId id) {
  checkThread("DatapoolItem::notify");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(Pending{id, false, ItemValue()});
  }
  fireChangeHandlers();
}

void HostDatapool::fireChangeHandlers() {
  // Handlers run without the lock (a handler may write again); the count of
  // running deliveries lets discardChangeHandlers wait for them.
  std::vector<Delegate<int()>> handlers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handlers.empty()) return;
    handlers = m_handlers;
    ++m_delivering;
  }
  for (const auto& handler : handlers) {
    PluginCall call("change handler", reinterpret_cast<const void*>(handler.function));
    handler.invoke();
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_delivering;
  }
  m_delivered.notify_all();
}

bool HostDatapool::commit() {
  checkThread("Datapool::commit");
  std::vector<ItemId> written;
  written.swap(m_written);
  for (ItemId id : written) {
    if (Entry* entry = m_items.find(id)) entry->written = false;
  }
  if (m_commitObserver) m_commitObserver(written);
  return true;
}

bool HostDatapool::update() {
  checkThread("Datapool::update");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applying.swap(m_pending);
  }
  for (const Pending& p : m_applying) {
    Entry* entry = m_items.find(p.id);
    if (entry == nullptr) continue;
    if (p.hasValue) entry->ops->apply(p.value);
    if (!entry->changed) {
      entry->changed = true;
      m_changed.push_back(p.id);
    }
  }
  m_applying.clear();
  return true;
}

bool HostDatapool::getItemIds(datapool::ItemIdArray& ids) {
  checkThread("Datapool::getItemIds");
  for (const Entry& entry : m_items.entries()) {
    if (!ids.append(entry.id)) {
      reportNoMemory("datapool: no room for the item identifiers");
      return false;
    }
  }
  return true;
}

bool HostDatapool::getChangedItemIds(datapool::ItemIdArray& ids) {
  checkThread("Datapool::getChangedItemIds");
  // The array's storage grows through vrx_mem_malloc; on failure the changes
  // stay for the next pass.
  // Room for all of them first, as the array's own growth would size it, so
  // the appends cannot fail half-way and no change is lost.
  const std::uint32_t needed = ids.count + static_cast<std::uint32_t>(m_changed.size());
  if (!ids.reserve(ids.growthPolicy.nextCapacity(needed, ids.capacity))) {
    reportNoMemory("datapool: no room for the changed item identifiers");
    return false;
  }
  for (ItemId id : m_changed) {
    ids.append(id);
    if (Entry* entry = m_items.find(id)) entry->changed = false;
  }
  m_changed.clear();
  return true;
}

bool HostDatapool::registerChangeHandler(const Delegate<int()>& handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handlers.push_back(handler);
  return true;
}

RefCountedPtr<datapool::DatapoolItem> HostDatapool::getItem(int type, ItemId id) {
  checkThread("Datapool::getItem");
  const Entry* entry = m_items.find(id);
  if (entry == nullptr || (type != ItemType::kAny && type != entry->type)) return RefCountedPtr<datapool::DatapoolItem>();
  return entry->item;
}

bool HostDatapool::ItemTable::make(const std::vector<ItemDefinition>& definitions, HostDatapool* pool) {
  m_entries.reserve(definitions.size());
  for (const ItemDefinition& definition : definitions) {
    Entry entry{definition.id, definition.value.type, RefCountedPtr<datapool::DatapoolItem>(), nullptr};
    bool made = false;
    switch (definition.value.type) {
      case ItemType::kIntegerList: made = makeEntry<IntListItem>(pool, definition, &entry.item, &entry.ops); break;
      case ItemType::kTextList: made = makeEntry<TextListItem>(pool, definition, &entry.item, &entry.ops); break;
      default: made = makeEntry<ValueItem>(pool, definition, &entry.item, &entry.ops); break;
    }
    if (!made) return false;
    m_entries.push_back(std::move(entry));
  }
  // Identifiers are unique (the file parser refuses a second definition).
  std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  m_first = m_entries.empty() ? 0 : m_entries.front().id;
  m_consecutive = m_entries.empty() || m_entries.back().id - m_first == m_entries.size() - 1;
  if (!m_consecutive) {
    m_index.reserve(m_entries.size());
    for (std::uint32_t i = 0; i < m_entries.size(); ++i) m_index.emplace(m_entries[i].id, i);
  }
  return true;
}

bool HostDatapool::loadFile(const std::string& path, std::string* error) {
  std::string content;
  if (!readModelFile(path, &content, error)) {
    m_loadError = *error;
    return false;
  }
  return loadContent(path, content, error);
}

bool HostDatapool::loadContent(const std::string& path, const std::string& content, std::string* error) {
  std::vector<ItemDefinition> definitions;
  ItemTable items;
  const bool showInput = m_modelFolder.empty() || isInsideFolder(path, m_modelFolder);
  if (!parseDatapoolFile(path, content, &definitions, error, showInput)) {
    m_loadError = *error;
    return false;
  }
  if (!items.make(definitions, this)) {
    *error = path + ": out of host memory while creating items";
    reportNoMemory("datapool: no items from " + path);
    m_loadError = *error;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.swap(items);
  }
  m_changed.clear();
  m_written.clear();
  m_loadError.clear();
  return true;  // the old items go with `items`
}

std::string HostDatapool::loadError() const { return m_loadError; }

bool HostDatapool::writeExternal(ItemId id, const ItemValue& value, std::string* error) {
  {
    // Any thread: the table is read under the lock that its replacement
    // (a load, the shutdown) takes on the main task.
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = m_items.find(id);
    if (entry == nullptr) {
      *error = "item " + std::to_string(id) + " does not exist";
      return false;
    }
    if (entry->type != value.type) {
      *error = "item " + std::to_string(id) + " is " + itemTypeName(entry->type) + ", not " +
               itemTypeName(value.type);
      return false;
    }
    m_pending.push_back(Pending{id, true, value});
  }
  fireChangeHandlers();
  return true;
}

void HostDatapool::setCommitObserver(CommitObserver observer) { m_commitObserver = std::move(observer); }

std::string HostDatapool::describe(ItemId id) const {
  const Entry* entry = m_items.find(id);
  return entry == nullptr ? std::string() : entry->ops->describe();
}

resourcer::ResourceHandle HostDatapool::imageHandle(ItemId id) const {
  const Entry* entry = m_items.find(id);
  if (entry == nullptr || entry->type != ItemType::kImageReference) return 0;
  return static_cast<const ValueItem*>(entry->ops)->handle();
}

void HostDatapool::discardChangeHandlers() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_handlers.clear();
  m_delivered.wait(lock, [this] { return m_delivering == 0; });
}

void HostDatapool::clearItems() {
  ItemTable items;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    items.swap(m_items);
  }
}  // the items go here, outside the lock (their release may call the resourcer)

std::size_t HostDatapool::changeHandlerCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_handlers.size();
}

}  // namespace host
}  // namespace vrx
