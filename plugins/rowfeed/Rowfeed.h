// rowfeed: keeps the visible window of a long text list filled.
//   item 0 (int) rows in the window, item 1 (int) first row,
//   item 4 (int) total rows, item 3 (text list) the windowed list.
// A change of item 0, 1 or 4 rewrites the window. Main task only, no state.
#ifndef ROWFEED_ROWFEED_H
#define ROWFEED_ROWFEED_H

#include "DatapoolRunnable.h"
#include "ListWindowWriter.h"
#include "vrx/plugin/Catalog.h"

namespace rowfeed {

class RowfeedRunnable : public vrx::DatapoolRunnable {
 public:
  using DatapoolRunnable::DatapoolRunnable;
  void onItemChanged(vrx::datapool::ItemId id) override;

 private:
  void fillListWindow();
};

vrx::RefCountedPtr<vrx::InterfaceBase> createRowfeedRunnable(const vrx::RefCountedPtr<vrx::FactoryContext>& context);
void extendCatalog(vrx::Catalog* catalog);

}  // namespace rowfeed

#endif
