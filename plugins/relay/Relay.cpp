/*
 * Reacts to datapool changes by recomputing the one item derived from the changed source. Source
 * and target items are looked up again on each call, so an item that is missing now can still be
 * served by a later change.
 */
#include "Relay.h"

namespace relay {

using vrx::RefCountedPtr;
using vrx::datapool::DatapoolList;
using vrx::datapool::DatapoolValue;
namespace ItemType = vrx::datapool::ItemType;

void RelayRunnable::onItemChanged(vrx::datapool::ItemId id) {
  // Only the source ids are tested. Items 1 and 2, which this class writes, match neither branch,
  // so its own output cannot set off another copy.
  if (id == 0) {
    mirrorValue();
  } else if (id == 3) {
    RefCountedPtr<DatapoolList> source(m_datapool->getItem(ItemType::kIntegerList, 3));
    if (source.valid()) copyDoubledList(source);
  }
}

// Item 1 is written even when item 0 is missing; it then receives 0.
void RelayRunnable::mirrorValue() {
  RefCountedPtr<DatapoolValue> source(m_datapool->getItem(ItemType::kInteger, 0));
  std::int32_t value = 0;
  if (source.valid()) source->get(&value);
  RefCountedPtr<DatapoolValue> mirror(m_datapool->getItem(ItemType::kInteger, 1));
  if (mirror.valid()) mirror->set(&value);
}

void RelayRunnable::copyDoubledList(RefCountedPtr<DatapoolList> source) {
  RefCountedPtr<DatapoolList> target(m_datapool->getItem(ItemType::kIntegerList, 2));
  if (!target.valid()) return;
  // Emptied first because the loop appends; an empty source, or one starting with 0, therefore
  // leaves the target empty.
  target->setLength(0);
  const std::uint32_t n = source->length();
  for (std::uint32_t i = 0; i < n; ++i) {
    // The terminating 0 is not copied: 3, 5, 0, 7 gives 6, 10.
    if (source->at(i) == 0) break;
    // Doubling wraps in 32 bits: 2^30 becomes -2^31.
    const std::uint32_t doubled = static_cast<std::uint32_t>(source->at(i)) * 2u;
    target->append(static_cast<std::int32_t>(doubled));
  }
}

RefCountedPtr<vrx::InterfaceBase> createRelayRunnable(const RefCountedPtr<vrx::FactoryContext>& context) {
  return vrx::createDatapoolRunnable<RelayRunnable>(context);
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createRelayRunnable);
}

}  // namespace relay
