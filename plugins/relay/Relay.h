// relay: keeps two derived datapool items in step with their sources.
//   item 0 (int)      -> item 1 (int), mirrored
//   item 3 (int list) -> item 2 (int list), each element doubled, up to the
//                        first element equal to 0
// Runs on the main task inside the change pass; keeps no state.
#ifndef RELAY_RELAY_H
#define RELAY_RELAY_H

#include "DatapoolRunnable.h"
#include "vrx/plugin/Catalog.h"

namespace relay {

class RelayRunnable : public vrx::DatapoolRunnable {
 public:
  using DatapoolRunnable::DatapoolRunnable;
  void onItemChanged(vrx::datapool::ItemId id) override;

 private:
  void mirrorValue();
  void copyDoubledList(vrx::RefCountedPtr<vrx::datapool::DatapoolList> source);
};

vrx::RefCountedPtr<vrx::InterfaceBase> createRelayRunnable(const vrx::RefCountedPtr<vrx::FactoryContext>& context);
void extendCatalog(vrx::Catalog* catalog);

}  // namespace relay

#endif
