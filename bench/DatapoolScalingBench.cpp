// How the stand-in datapool's cost grows with the number of items: one pass
// over n integer items, each written from outside (queued, notified), taken
// in by update, listed by getChangedItemIds, written back through its item
// and published by commit. Google Benchmark prints, after the runs, the
// coefficient of a linear fit and its RMS error.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "PowerFit.h"
#include "vrx/datapool/TypedItems.h"
#include "vrx/host/HostDatapool.h"

namespace {

// Identifiers 0..n-1 (as datapool files number them) or every third one
// (the table's hash index instead of positions).
void pass(benchmark::State& state, long spacing) {
  const long n = state.range(0);
  std::string content;
  for (long i = 0; i < n; ++i) content += std::to_string(i * spacing) + " int 0\n";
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
    for (long i = 0; i < n; ++i) pool->writeExternal(static_cast<vrx::datapool::ItemId>(i * spacing), value, &error);
    pool->update();
    vrx::datapool::ItemIdArray ids;
    pool->getChangedItemIds(ids);
    for (vrx::datapool::ItemId id : ids) vrx::datapool::writeItem(*pool, id, round + 1);
    pool->commit();
  }
  state.SetComplexityN(n);
}
void Pass(benchmark::State& state) { pass(state, 1); }
void SparsePass(benchmark::State& state) { pass(state, 3); }
BENCHMARK(Pass)->RangeMultiplier(2)->Range(512, 131072)->Unit(benchmark::kMillisecond);
BENCHMARK(SparsePass)->RangeMultiplier(2)->Range(512, 131072)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vrx::bench::runWithPowerFit(argc, argv); }
