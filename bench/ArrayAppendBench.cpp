// The kit's Array against std::vector, appending n 32-bit integers to an
// empty container (growth included) and into one already sized (the append
// alone). The Array's storage comes from the host allocator (vrx_mem_malloc:
// a header per block, counters and the leak ledger's bookkeeping), so each
// growth costs a host allocation and a copy, where the vector uses operator
// new; both double their capacity.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vrx/container/Array.h"

namespace {

void ArrayAppend(benchmark::State& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    vrx::Array<std::int32_t> a;
    for (std::uint32_t i = 0; i < n; ++i) a.append(static_cast<std::int32_t>(i));
    benchmark::DoNotOptimize(a.data);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}

void VectorPushBack(benchmark::State& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::int32_t> v;
    for (std::uint32_t i = 0; i < n; ++i) v.push_back(static_cast<std::int32_t>(i));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}

void ArrayAppendReserved(benchmark::State& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
  vrx::Array<std::int32_t> a;
  a.reserve(n);
  for (auto _ : state) {
    a.count = 0;
    for (std::uint32_t i = 0; i < n; ++i) a.append(static_cast<std::int32_t>(i));
    benchmark::DoNotOptimize(a.data);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}

void VectorPushBackReserved(benchmark::State& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::int32_t> v;
  v.reserve(n);
  for (auto _ : state) {
    v.clear();
    for (std::uint32_t i = 0; i < n; ++i) v.push_back(static_cast<std::int32_t>(i));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}

// What one growth pays the allocator: a block of 4 KB taken and given back,
// from the host allocator and from malloc.
void HostBlock(benchmark::State& state) {
  for (auto _ : state) {
    void* p = vrx_mem_malloc(4096);
    benchmark::DoNotOptimize(p);
    vrx_mem_free(p);
  }
}

void MallocBlock(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(4096);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(HostBlock);
BENCHMARK(MallocBlock);
BENCHMARK(ArrayAppend)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(VectorPushBack)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(ArrayAppendReserved)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(VectorPushBackReserved)->Arg(16)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
