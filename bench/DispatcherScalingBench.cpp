// The stand-in dispatcher's cost per task against the number of queued
// tasks: n distinct tasks posted with delays spread over n virtual ms (so the
// queue holds all of them), then run to the end. Queue and index are ordered
// maps, so posting and running cost log n each; the time per task should
// grow by the logarithm only (the fit's exponent a little above 1 for the
// whole batch). Times are per batch; divide by n for a task.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "PowerFit.h"
#include "vrx/host/VirtualDispatcher.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace {

class CountingTask : public vrx::osal::MainTask {
 public:
  void execute() override { ++runs; }
  void cancel() override {}
  std::uint64_t runs = 0;
};

void PostAndRun(benchmark::State& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
  std::vector<CountingTask> tasks(n);
  vrx::RefCountedPtr<vrx::host::VirtualDispatcher> dispatcher(new vrx::host::VirtualDispatcher);
  // A fixed scatter of due times, so that posting is not in due order.
  std::vector<std::uint32_t> delays(n);
  for (std::uint32_t i = 0; i < n; ++i) delays[i] = static_cast<std::uint32_t>((i * 2654435761u) % n);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < n; ++i) dispatcher->postDelayed(&tasks[i], delays[i], 0);
    dispatcher->runUntil(dispatcher->now() + n);
  }
  std::uint64_t runs = 0;
  for (const CountingTask& task : tasks) runs += task.runs;
  if (runs != static_cast<std::uint64_t>(n) * state.iterations()) state.SkipWithError("a task did not run once per batch");
  state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(PostAndRun)->RangeMultiplier(4)->Range(256, 262144)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vrx::bench::runWithPowerFit(argc, argv); }
