// How the stand-in datapool's cost grows with the number of items: one pass
// over n integer items, each written from outside (queued, notified), taken
// in by update, listed by getChangedItemIds, written back through its item
// and published by commit. Google Benchmark prints, after the runs, the
// coefficient of a linear fit and its RMS error.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vrx/datapool/TypedItems.h"
#include "vrx/host/HostDatapool.h"

namespace {

void Pass(benchmark::State& state) {
  const long n = state.range(0);
  std::string content;
  for (long i = 0; i < n; ++i) content += std::to_string(i) + " int 0\n";
  vrx::RefCountedPtr<vrx::host::HostDatapool> pool(new vrx::host::HostDatapool);
  std::string error;
  if (!pool->loadContent("scale.dp", content, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  vrx::host::ItemValue value;
  value.type = vrx::datapool::ItemType::kInteger;
  std::int32_t round = 0;
  for (auto _ : state) {
    ++round;
    value.integer = round;
    for (long i = 0; i < n; ++i) pool->writeExternal(static_cast<vrx::datapool::ItemId>(i), value, &error);
    pool->update();
    vrx::datapool::ItemIdArray ids;
    pool->getChangedItemIds(ids);
    for (vrx::datapool::ItemId id : ids) vrx::datapool::writeItem(*pool, id, round + 1);
    pool->commit();
  }
  state.SetComplexityN(n);
}
BENCHMARK(Pass)->RangeMultiplier(4)->Range(512, 131072)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
