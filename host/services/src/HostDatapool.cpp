#include "vrx/host/NoMemory.h"
#include "vrx/host/HostDatapool.h"

#include <algorithm>
#include <sstream>

#include "vrx/host/FileRead.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/SafeText.h"
#include "vrx/resourcer/ImageRef.h"

namespace vrx {
namespace host {

using datapool::ItemId;
namespace ItemType = datapool::ItemType;

namespace {

// Largest integer list an item will hold; longer writes are cut at this size.
constexpr std::uint32_t kMaxIntegerListLength = 1u << 20;

// A resourcer reference held by an image item.
struct ImageSlot {
  resourcer::ResourceHandle handle = 0;
  resourcer::Resourcer* owner = nullptr;
  // Takes its own reference to the new entry before the old one goes.
  void set(resourcer::ResourceHandle newHandle, resourcer::Resourcer* newOwner) {
    if (newOwner != nullptr) newOwner->retainHandle(newHandle);
    if (owner != nullptr) owner->releaseHandle(handle);
    handle = newHandle;
    owner = newOwner;
  }
  resourcer::ResourceHandle shown() const { return owner != nullptr ? handle : 0; }
};

// Where an integer, boolean, text or image item's value lives: in its load's
// items while they exist, then in the object a plugin still holds.
struct ScalarPlace {
  std::int32_t* integer;
  std::string* text;   // text items
  ImageSlot* image;    // image items
};

std::string describeScalar(const HostDatapool& pool, int type, const ScalarPlace& at) {
  switch (type) {
    case ItemType::kBoolean: return *at.integer ? "true" : "false";
    case ItemType::kText: return quoteText(*at.text);
    case ItemType::kImageReference:
      return at.image->owner != nullptr ? pool.describeImage(at.image->handle) : "no image";
    default: return std::to_string(*at.integer);
  }
}

void applyScalar(int type, const ScalarPlace& at, const ItemValue& value) {
  *at.integer = value.integer;
  if (type == ItemType::kText) *at.text = value.text;
}

}  // namespace

// The host view of an item object: trace text, outside writes, and what
// becomes of it when its load's items go while a plugin holds it.
class HostDatapool::Item {
 public:
  virtual datapool::DatapoolItem* object() = 0;
  virtual std::string describe() const = 0;
  virtual void apply(const ItemValue& value) = 0;
  // Its load goes: the object keeps its value from now on. True when the
  // load held a reference to it, which the caller then drops.
  virtual bool detach() = 0;

 protected:
  ~Item() = default;
};

namespace {

// Made when a plugin asks for the item; gone when its last holder lets go.
class ScalarItem : public datapool::DatapoolValue, public HostDatapool::Item {
 public:
  ScalarItem(HostDatapool* pool, ItemId id, int type, const ScalarPlace& at, HostDatapool::Item** slot)
      : m_pool(pool), m_id(id), m_type(type), m_at(at), m_slot(slot) {}
  ~ScalarItem() override {
    if (m_slot != nullptr) *m_slot = nullptr;  // the load's items go on without an object
    else m_image.set(0, nullptr);
  }

  datapool::DatapoolItem* object() override { return this; }
  ItemId id() const override { return m_id; }
  int type() const override { return m_type; }
  void notify() override { m_pool->markNotified(m_id); }

  void get(void* value) const override {
    m_pool->checkThread("DatapoolValue::get");
    if (value == nullptr) return;
    switch (m_type) {
      case ItemType::kInteger: *static_cast<std::int32_t*>(value) = *m_at.integer; break;
      case ItemType::kBoolean: *static_cast<std::uint8_t*>(value) = *m_at.integer != 0 ? 1 : 0; break;
      case ItemType::kText: *static_cast<const char**>(value) = m_at.text->c_str(); break;
      default: break;  // an image reference cannot be copied out
    }
  }
  std::int32_t value() const override {
    m_pool->checkThread("DatapoolValue::value");
    return *m_at.integer;
  }
  void set(const void* value) override {
    m_pool->checkThread("DatapoolValue::set");
    if (value == nullptr) return;
    switch (m_type) {
      case ItemType::kInteger: *m_at.integer = *static_cast<const std::int32_t*>(value); break;
      case ItemType::kBoolean: *m_at.integer = *static_cast<const std::uint8_t*>(value) != 0 ? 1 : 0; break;
      case ItemType::kText: {
        const char* text = *static_cast<const char* const*>(value);
        *m_at.text = text != nullptr ? text : "";
        break;
      }
      case ItemType::kImageReference: {
        const resourcer::ImageRef* ref = static_cast<const resourcer::ImageRef*>(value);
        m_at.image->set(ref->m_handle, ref->m_owner);
        break;
      }
      default: return;
    }
    m_pool->markWritten(m_id);
  }

  std::string describe() const override { return describeScalar(*m_pool, m_type, m_at); }
  void apply(const ItemValue& value) override { applyScalar(m_type, m_at, value); }
  // The value moves into the object; an image reference moves with it.
  bool detach() override {
    m_integer = *m_at.integer;
    if (m_type == ItemType::kText) m_text.swap(*m_at.text);
    if (m_type == ItemType::kImageReference) std::swap(m_image, *m_at.image);
    m_at = ScalarPlace{&m_integer, &m_text, &m_image};
    m_slot = nullptr;
    return false;
  }

 private:
  HostDatapool* m_pool;
  ItemId m_id;
  int m_type;
  ScalarPlace m_at;
  HostDatapool::Item** m_slot;  // the load's pointer to this object; null once detached
  // The value once detached.
  std::int32_t m_integer = 0;
  std::string m_text;
  ImageSlot m_image;
};

// Trace texts of lists: "[1, 2]" and "length 2 {0: "a", 1: "b"}".
std::string describeIntegers(const std::int32_t* values, std::uint32_t length) {
  std::string out = "[";
  for (std::uint32_t i = 0; i < length; ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}
std::string describeTexts(const DatapoolTable::ListView& texts) {
  std::string out = "length " + std::to_string(texts.length) + " {";
  for (std::uint32_t i = 0; i < texts.length; ++i) out += (i ? ", " : "") + std::to_string(i) + ": " + quoteText(texts.text(i));
  return out + "}";
}

// A list object's tie to its load. The object is made when a plugin asks for
// the list and reads the load's elements where the table keeps them; its
// first write copies them, and from then on the load holds a reference, so
// the written value lasts as long as the load whoever holds the object. An
// object never written goes with its last holder: a start-up pass that
// notifies every item makes one list object at a time, not one a list.
struct LoadLink {
  HostDatapool::Item** slot;  // the load's pointer to the object; null once detached
  bool held = false;          // the load holds a reference to the object
  void keep(datapool::DatapoolItem* object) {
    if (slot == nullptr || held) return;
    addRef(object);
    held = true;
  }
  // From the object's destructor: the load goes on without an object.
  void clear() {
    if (slot != nullptr) *slot = nullptr;
  }
  // The load goes: true when it held a reference, which the caller drops.
  bool detach() {
    slot = nullptr;
    const bool wasHeld = held;
    held = false;
    return wasHeld;
  }
};

class IntListItem : public datapool::DatapoolList, public HostDatapool::Item {
 public:
  IntListItem(HostDatapool* pool, ItemId id, const DatapoolTable::ListView& initial, HostDatapool::Item** slot)
      : m_pool(pool), m_id(id), m_initial(initial), m_own(initial.length == 0), m_link{slot} {}
  ~IntListItem() override { m_link.clear(); }

  datapool::DatapoolItem* object() override { return this; }
  ItemId id() const override { return m_id; }
  int type() const override { return ItemType::kIntegerList; }
  void notify() override { m_pool->markNotified(m_id); }

  std::uint32_t length() const override {
    m_pool->checkThread("DatapoolList::length");
    return size();
  }
  void setLength(std::uint32_t length) override {
    m_pool->checkThread("DatapoolList::setLength");
    beforeWrite();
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
    return index < size() ? element(index) : 0;
  }
  void setAt(std::uint32_t index, const void* value) override {
    m_pool->checkThread("DatapoolList::setAt");
    if (value == nullptr || index >= size()) return;
    beforeWrite();
    m_values[index] = *static_cast<const std::int32_t*>(value);
    m_pool->markWritten(m_id);
  }
  void append(std::int32_t value) override {
    m_pool->checkThread("DatapoolList::append");
    beforeWrite();
    if (m_values.size() < kMaxIntegerListLength) m_values.push_back(value);
    m_pool->markWritten(m_id);
  }

  std::string describe() const override {
    return m_own ? describeIntegers(m_values.data(), size()) : describeIntegers(m_initial.integers, size());
  }
  void apply(const ItemValue& value) override {
    m_values = value.integers;
    m_own = true;
    m_link.keep(this);
  }
  bool detach() override {
    copyOut();
    return m_link.detach();
  }

 private:
  std::uint32_t size() const { return m_own ? static_cast<std::uint32_t>(m_values.size()) : m_initial.length; }
  std::int32_t element(std::uint32_t i) const { return m_own ? m_values[i] : m_initial.integers[i]; }
  void copyOut() {
    if (m_own) return;
    m_values.assign(m_initial.integers, m_initial.integers + m_initial.length);
    m_own = true;
  }
  void beforeWrite() {
    copyOut();
    m_link.keep(this);
  }

  HostDatapool* m_pool;
  ItemId m_id;
  DatapoolTable::ListView m_initial;  // the load's elements, until m_own
  bool m_own;                         // m_values holds the list
  std::vector<std::int32_t> m_values;
  LoadLink m_link;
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

class TextListItem : public datapool::DatapoolList, public HostDatapool::Item {
 public:
  TextListItem(HostDatapool* pool, ItemId id, const DatapoolTable::ListView& initial, HostDatapool::Item** slot)
      : m_pool(pool), m_id(id), m_initial(initial), m_own(initial.length == 0), m_link{slot} {
    m_length = initial.length;
  }
  ~TextListItem() override { m_link.clear(); }

  datapool::DatapoolItem* object() override { return this; }
  ItemId id() const override { return m_id; }
  int type() const override { return ItemType::kTextList; }
  void notify() override { m_pool->markNotified(m_id); }

  std::uint32_t length() const override {
    m_pool->checkThread("DatapoolList::length");
    return m_length;
  }
  void setLength(std::uint32_t length) override {
    m_pool->checkThread("DatapoolList::setLength");
    beforeWrite();
    m_length = length;
    m_rows.erase(m_rows.lower_bound(length), m_rows.end());
    if (m_windowed) boundWindow();
    m_pool->markWritten(m_id);
  }
  void setWindowed(bool windowed) override {
    m_pool->checkThread("DatapoolList::setWindowed");
    beforeWrite();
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
    // Any length: the rows a window covers are bounded (boundWindow), not
    // the list. A writer that walks a huge count row by row on a long list
    // spends its own time on rows dropped here; the watchdog ends a walk
    // that does not return.
    RefCountedPtr<datapool::ListWindow> window(new TextListWindow(this));
    if (!window.valid()) {
      // Without a window the list shows none: no range of an earlier pass
      // and no rows, until a window's setRange gives it one again.
      reportNoMemory("datapool: no window for item " + std::to_string(m_id));
      m_first = 0;
      m_count = 0;
      m_hasRange = false;
      dropOutside();
    }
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
    beforeWrite();
    const char* text = *static_cast<const char* const*>(value);
    m_rows[index] = text != nullptr ? text : "";
    m_pool->markWritten(m_id);
  }
  void append(std::int32_t) override { m_pool->checkThread("DatapoolList::append"); }

  void setRange(std::uint32_t first, std::uint32_t count) {
    m_pool->checkThread("ListWindow::setRange");
    beforeWrite();
    m_first = first;
    m_count = count;
    m_hasRange = true;
    boundWindow();
    dropOutside();
    m_pool->markWritten(m_id);
  }

  std::string describe() const override {
    if (!m_own) return describeTexts(m_initial);  // never written, so never windowed
    std::string out = "length " + std::to_string(m_length);
    if (m_windowed)
      out += m_hasRange ? " window " + std::to_string(m_first) + "+" + std::to_string(m_count) : " window none";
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
    m_own = true;
    m_link.keep(this);
    m_length = static_cast<std::uint32_t>(value.texts.size());
    if (m_windowed) boundWindow();
    for (std::uint32_t i = 0; i < m_length; ++i) {
      if (!m_windowed || inWindow(i)) m_rows[i] = value.texts[i];
    }
  }
  bool detach() override {
    copyOut();
    return m_link.detach();
  }

 private:
  void copyOut() {
    if (m_own) return;
    for (std::uint32_t i = 0; i < m_initial.length; ++i) m_rows.emplace_hint(m_rows.end(), i, m_initial.text(i));
    m_own = true;
  }
  void beforeWrite() {
    copyOut();
    m_link.keep(this);
  }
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
  DatapoolTable::ListView m_initial;  // the load's elements, until m_own
  bool m_own;                         // m_rows holds the list
  LoadLink m_link;
  std::uint32_t m_length = 0;
  bool m_windowed = false;
  std::uint32_t m_first = 0;
  std::uint32_t m_count = 0;
  bool m_hasRange = true;  // false after a refused window: (0, 0), shown as none
  std::map<std::uint32_t, std::string> m_rows;
};

TextListWindow::TextListWindow(TextListItem* list) : m_keep(list), m_list(list) {}
void TextListWindow::setRange(std::uint32_t first, std::uint32_t count) { m_list->setRange(first, count); }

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

// One load's items: the table's rows and, per row, the object behind it
// (lists always, the others while a plugin holds one).
class HostDatapool::Items {
 public:
  static constexpr std::uint8_t kChanged = 1;  // listed in m_changed
  static constexpr std::uint8_t kWritten = 2;  // listed in m_written

  explicit Items(DatapoolTable items) : table(std::move(items)) {}
  // A held object keeps its value; a list object the load held (written
  // since it was made) goes unless a plugin holds it too.
  ~Items() {
    for (Item* object : objects) {
      if (object != nullptr && object->detach()) release(object->object());
    }
    for (ImageSlot& image : images) image.set(0, nullptr);
  }

  // No objects yet, and a slot for each image item.
  void make() {
    objects.assign(table.rows().size(), nullptr);
    for (DatapoolTable::Row& row : table.rows()) {
      if (row.type != ItemType::kImageReference) continue;
      row.extra = static_cast<std::uint32_t>(images.size());
      images.emplace_back();
    }
  }

  static bool isList(const DatapoolTable::Row& row) {
    return row.type == ItemType::kIntegerList || row.type == ItemType::kTextList;
  }
  // The object a plugin gets for the item; null without host memory.
  Item* object(HostDatapool* pool, DatapoolTable::Row& row) {
    Item*& slot = objects[at(&row)];
    if (slot != nullptr) return slot;
    if (row.type == ItemType::kIntegerList) {
      IntListItem* made = new IntListItem(pool, row.id, table.list(row), &slot);
      slot = made;
    } else if (row.type == ItemType::kTextList) {
      TextListItem* made = new TextListItem(pool, row.id, table.list(row), &slot);
      slot = made;
    } else {
      ScalarItem* made = new ScalarItem(pool, row.id, row.type, place(row), &slot);
      slot = made;
    }
    return slot;
  }

  std::uint32_t at(const DatapoolTable::Row* row) const {
    return static_cast<std::uint32_t>(row - table.rows().data());
  }
  ScalarPlace place(DatapoolTable::Row& row) {
    return ScalarPlace{&row.integer, row.type == ItemType::kText ? &table.texts()[row.extra] : nullptr,
                       row.type == ItemType::kImageReference ? &images[row.extra] : nullptr};
  }
  std::string describe(const HostDatapool& pool, DatapoolTable::Row& row) {
    if (Item* object = objects[at(&row)]) return object->describe();
    if (row.type == ItemType::kIntegerList) return describeIntegers(table.list(row).integers, table.list(row).length);
    if (row.type == ItemType::kTextList) return describeTexts(table.list(row));
    return describeScalar(pool, row.type, place(row));
  }
  // A list's new value lives in its object (which the load then holds).
  void apply(HostDatapool* pool, DatapoolTable::Row& row, const ItemValue& value) {
    Item* object = isList(row) ? this->object(pool, row) : objects[at(&row)];
    if (object != nullptr) object->apply(value);
    else if (isList(row)) reportNoMemory("datapool: no object for item " + std::to_string(row.id) + ": its write is lost");
    else applyScalar(row.type, place(row), value);
  }

  void swap(Items& other) {
    std::swap(table, other.table);
    objects.swap(other.objects);
    images.swap(other.images);
  }

  DatapoolTable table;
  std::vector<Item*> objects;
  std::vector<ImageSlot> images;
};

HostDatapool::HostDatapool() : m_loader(new Loader(this)), m_items(new Items(DatapoolTable())) {}

HostDatapool::~HostDatapool() { clearItems(); }

datapool::DatapoolLoader* HostDatapool::loader() { return m_loader.get(); }

void HostDatapool::markWritten(ItemId id) {
  DatapoolTable::Row* row = m_items->table.find(id);
  if (row == nullptr) {
    // An item of an earlier load that a plugin still holds: rare, looked up.
    if (std::find(m_written.begin(), m_written.end(), id) == m_written.end()) m_written.push_back(id);
    return;
  }
  if (row->flags & Items::kWritten) return;
  row->flags |= Items::kWritten;
  m_written.push_back(id);
}
void HostDatapool::markNotified(ItemId id) {
  checkThread("DatapoolItem::notify");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(Pending{id, kNoValue});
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
    if (DatapoolTable::Row* row = m_items->table.find(id)) row->flags &= ~Items::kWritten;
  }
  if (m_commitObserver) m_commitObserver(written);
  return true;
}

bool HostDatapool::update() {
  checkThread("Datapool::update");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applying.swap(m_pending);
    m_applyingValues.swap(m_pendingValues);
  }
  for (const Pending& p : m_applying) {
    DatapoolTable::Row* row = m_items->table.find(p.id);
    if (row == nullptr) continue;
    if (p.value != kNoValue) m_items->apply(this, *row, m_applyingValues[p.value]);
    if (!(row->flags & Items::kChanged)) {
      row->flags |= Items::kChanged;
      m_changed.push_back(p.id);
    }
  }
  m_applying.clear();
  m_applyingValues.clear();
  return true;
}

bool HostDatapool::getItemIds(datapool::ItemIdArray& ids) {
  checkThread("Datapool::getItemIds");
  // In identifier order, whatever the file's order.
  const DatapoolTable& table = m_items->table;
  for (std::size_t i = 0; i < table.rows().size(); ++i) {
    if (!ids.append(table.rows()[table.byIdentifier(i)].id)) {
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
    if (DatapoolTable::Row* row = m_items->table.find(id)) row->flags &= ~Items::kChanged;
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
  DatapoolTable::Row* row = m_items->table.find(id);
  if (row == nullptr) return RefCountedPtr<datapool::DatapoolItem>();
  if (type != ItemType::kAny && type != row->type) {
    if (m_typeMismatch)
      m_typeMismatch("datapool: item " + std::to_string(id) + " asked for as " + itemTypeName(type) + ", but it is " +
                     (row->type == ItemType::kInteger || row->type == ItemType::kImageReference ? "an " : "a ") +
                     itemTypeName(row->type) + " item: nothing given");
    return RefCountedPtr<datapool::DatapoolItem>();
  }
  Item* object = m_items->object(this, *row);
  if (object == nullptr) {
    reportNoMemory("datapool: no object for item " + std::to_string(id));
    return RefCountedPtr<datapool::DatapoolItem>();
  }
  return RefCountedPtr<datapool::DatapoolItem>(object->object());
}

void HostDatapool::prepare(const FileStamp& stamp, std::shared_ptr<const DatapoolTable> items) {
  m_preparedStamp = stamp;
  m_prepared = std::move(items);
}

bool HostDatapool::loadFile(const std::string& path, std::string* error) {
  if (m_prepared != nullptr && stampOf(path) == m_preparedStamp) {
    DatapoolTable copy = *m_prepared;
    m_prepared.reset();
    loadTable(std::move(copy));
    return true;
  }
  std::string content;
  if (readRegularFile(path, kMaxDatapoolFileBytes, &content, error) != FileProblem::kNone) {
    m_loadError = *error;
    return false;
  }
  return loadContent(path, content, error);
}

bool HostDatapool::loadContent(const std::string& path, const std::string& content, std::string* error) {
  DatapoolTable table;
  const bool showInput = m_modelFolder.empty() || isInsideFolder(path, m_modelFolder);
  if (!table.parse(path, content, error, showInput)) {
    m_loadError = *error;
    return false;
  }
  loadTable(std::move(table));
  return true;
}

void HostDatapool::loadTable(DatapoolTable table) {
  std::unique_ptr<Items> items(new Items(std::move(table)));
  items->make();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.swap(items);
  }
  m_changed.clear();
  m_written.clear();
  m_loadError.clear();
}  // the old items go with `items`

std::string HostDatapool::loadError() const { return m_loadError; }

bool HostDatapool::writeExternal(ItemId id, const ItemValue& value, std::string* error) {
  {
    // Any thread: the table is read under the lock that its replacement
    // (a load, the shutdown) takes on the main task.
    std::lock_guard<std::mutex> lock(m_mutex);
    const DatapoolTable::Row* row = m_items->table.find(id);
    if (row == nullptr) {
      *error = "item " + std::to_string(id) + " does not exist";
      return false;
    }
    if (row->type != value.type) {
      *error = "item " + std::to_string(id) + " is " + itemTypeName(row->type) + ", not " +
               itemTypeName(value.type);
      return false;
    }
    m_pending.push_back(Pending{id, static_cast<std::uint32_t>(m_pendingValues.size())});
    m_pendingValues.push_back(value);
  }
  fireChangeHandlers();
  return true;
}

void HostDatapool::setCommitObserver(CommitObserver observer) { m_commitObserver = std::move(observer); }

std::string HostDatapool::describe(ItemId id) const {
  DatapoolTable::Row* row = m_items->table.find(id);
  return row == nullptr ? std::string() : m_items->describe(*this, *row);
}

resourcer::ResourceHandle HostDatapool::imageHandle(ItemId id) const {
  const DatapoolTable::Row* row = m_items->table.find(id);
  if (row == nullptr || row->type != ItemType::kImageReference) return 0;
  return m_items->images[row->extra].shown();
}

void HostDatapool::discardChangeHandlers() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_handlers.clear();
  m_delivered.wait(lock, [this] { return m_delivering == 0; });
}

void HostDatapool::clearItems() {
  Items items{DatapoolTable()};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items->swap(items);  // the buffers move, so what held objects point at stays put
  }
}  // the items go here, outside the lock (their release may call the resourcer)

std::size_t HostDatapool::changeHandlerCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_handlers.size();
}

}  // namespace host
}  // namespace vrx
