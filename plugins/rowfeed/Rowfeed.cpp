/*
 * Gathers the window's first row, row count and total from integer items and hands them with the
 * list to writeListWindow, which does the clamping and writing. All inputs are read afresh,
 * whichever item changed.
 */
#include "Rowfeed.h"

namespace rowfeed {

using vrx::RefCountedPtr;
using vrx::datapool::DatapoolList;
using vrx::datapool::DatapoolValue;
namespace ItemType = vrx::datapool::ItemType;

void RowfeedRunnable::onItemChanged(vrx::datapool::ItemId id) {
  // Item 3 is left out because the fill itself writes that list.
  if (id == 0 || id == 1 || id == 4) fillListWindow();
}

// Missing integer items count as 0; only the list is required.
void RowfeedRunnable::fillListWindow() {
  // These zeros stand in for missing items. Without a total, the list gets length 0 and no rows;
  // without a count, the length is still set but no row is written.
  std::uint32_t first = 0, count = 0, total = 0;
  RefCountedPtr<DatapoolValue> firstItem(m_datapool->getItem(ItemType::kInteger, 1));
  if (firstItem.valid()) firstItem->get(&first);
  RefCountedPtr<DatapoolValue> countItem(m_datapool->getItem(ItemType::kInteger, 0));
  if (countItem.valid()) countItem->get(&count);
  RefCountedPtr<DatapoolValue> totalItem(m_datapool->getItem(ItemType::kInteger, 4));
  if (totalItem.valid()) totalItem->get(&total);
  RefCountedPtr<DatapoolList> list(m_datapool->getItem(ItemType::kTextList, 3));
  if (!list.valid()) return;
  writeListWindow(list, first, count, total);
}

RefCountedPtr<vrx::InterfaceBase> createRowfeedRunnable(const RefCountedPtr<vrx::FactoryContext>& context) {
  return vrx::createDatapoolRunnable<RowfeedRunnable>(context);
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createRowfeedRunnable);
}

}  // namespace rowfeed
