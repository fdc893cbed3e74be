// The cost of one window fill (20 rows) of a windowed text list, for list
// totals of 999 and of ten million rows: the total must not matter.
#include <benchmark/benchmark.h>

#include <string>

#include "ListWindowWriter.h"
#include "vrx/host/HostDatapool.h"

namespace {

void WindowFill(benchmark::State& state) {
  vrx::RefCountedPtr<vrx::host::HostDatapool> pool(new vrx::host::HostDatapool);
  std::string error;
  if (!pool->loadContent("bench.dp", "3 textlist\n", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  vrx::RefCountedPtr<vrx::datapool::DatapoolList> list(pool->getItem(vrx::datapool::ItemType::kTextList, 3));
  const std::uint32_t total = static_cast<std::uint32_t>(state.range(0));
  std::uint32_t first = 0;
  for (auto _ : state) {
    rowfeed::writeListWindow(list, first, 20, total);
    pool->commit();
    first = (first + 37) % (total - 20);  // walk the window over the list
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(WindowFill)->Arg(999)->Arg(10000000);

}  // namespace

BENCHMARK_MAIN();
