// A whole run of a relay model with 131,072, 262,144 and 1,048,576 (the
// most a datapool file may define) integer items, in process: read the
// folder, load the plugin, load the datapool, create the component, run one
// scenario change through it to the end and release everything. Beside it,
// the same run of the example relay model (4 items), so the ratio shows what
// the item count costs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "vrx/host/ModelRun.h"

namespace {

std::string bigRelayModel(int items) {
  char pattern[] = "/tmp/vrx-big-relay-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return std::string();
  const std::string folder = dir;
  std::ofstream(folder + "/model.cfg") << "plugin relay\n";
  std::ofstream(folder + "/settings.cfg") << "path datapoolFile = datapool.dp\n";
  std::ofstream(folder + "/scenario.cfg") << "duration 1000\nat 100 set 0 42\n";
  std::ofstream pool(folder + "/datapool.dp");
  pool << "0 int 7\n1 int 0\n2 intlist\n3 intlist 1 2 3\n";
  for (int i = 4; i < items; ++i) pool << i << " int " << i << "\n";
  return folder;
}

void run(benchmark::State& state, const std::string& folder) {
  vrx::host::RunOptions options;
  options.modelDir = folder;
  options.pluginPath = {VRX_PLUGIN_DIR};
  for (auto _ : state) {
    std::ostringstream trace;
    std::string error;
    if (vrx::host::runModel(options, trace, &error) != vrx::host::kExitOk) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(trace.str().size());
  }
}

// The generated folder, removed when the program ends.
struct BigRelayFolder {
  explicit BigRelayFolder(int items) : path(bigRelayModel(items)) {}
  ~BigRelayFolder() {
    if (path.empty()) return;
    for (const char* file : {"model.cfg", "settings.cfg", "scenario.cfg", "datapool.dp"}) std::remove((path + "/" + file).c_str());
    rmdir(path.c_str());
  }
  const std::string path;
};

void BigRelayRun(benchmark::State& state) {
  static std::map<int, std::unique_ptr<BigRelayFolder>> folders;
  auto& made = folders[static_cast<int>(state.range(0))];
  if (made == nullptr) made.reset(new BigRelayFolder(static_cast<int>(state.range(0))));
  const BigRelayFolder& folder = *made;
  if (folder.path.empty()) {
    state.SkipWithError("cannot make the model folder");
    return;
  }
  run(state, folder.path);
}
BENCHMARK(BigRelayRun)->Arg(131072)->Arg(262144)->Arg(1048576)->Unit(benchmark::kMillisecond);

void ExampleRelayRun(benchmark::State& state) { run(state, std::string(VRX_EXAMPLES_DIR) + "/relay"); }
BENCHMARK(ExampleRelayRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
