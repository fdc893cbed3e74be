// Load, create, run, destroy and unload each plugin 200 times in one process:
// host blocks and open files stay where they were, and the heap does not
// grow from cycle 100 to cycle 200.
#include <dirent.h>
#include <malloc.h>

#include <cstddef>

#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, which counts the heap itself.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#define VRX_HEAP_BYTES() __sanitizer_get_current_allocated_bytes()
#else
#define VRX_HEAP_BYTES() mallinfo2().uordblks
#endif

#include "support/CoreFixture.h"
#include "vrx/host/ModelRun.h"

namespace {

std::size_t openFiles() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class Lifecycle : public vrx::test::CoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Lifecycle, LoadRunUnloadCyclesGrowNothing) {
  vrx::host::RunOptions options;
  options.modelDir = std::string(VRX_EXAMPLES_DIR) + "/" + GetParam();
  options.pluginPath = {VRX_PLUGIN_DIR};
  auto once = [&] {
    std::ostringstream trace;
    std::string error;
    ASSERT_EQ(vrx::host::runModel(options, trace, &error), 0) << error;
  };
  for (int i = 0; i < 20; ++i) once();  // warm-up: state the runtimes make lazily, once
  const std::uint64_t blocks = vrx_testing_liveBlocks();
  const std::size_t files = openFiles();
  constexpr int kWindow = 60;  // cycles
  for (int i = 0; i < 100 - kWindow; ++i) once();
  const std::size_t heapAt100 = VRX_HEAP_BYTES();
  for (int i = 0; i < kWindow; ++i) once();
  const std::size_t heapAt160 = VRX_HEAP_BYTES();
  for (int i = 0; i < kWindow; ++i) once();
  const std::size_t heapAt220 = VRX_HEAP_BYTES();
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks);
  EXPECT_EQ(openFiles(), files);
  // Judged by the slope: any steady leak, however small, grows the heap by
  // the same amount in every window of cycles, so in both of two; what the
  // allocator and the core's tables keep for themselves grows in steps,
  // once. Less than 8 bytes a cycle on average in at least one.
  const long long first = static_cast<long long>(heapAt160) - static_cast<long long>(heapAt100);
  const long long second = static_cast<long long>(heapAt220) - static_cast<long long>(heapAt160);
  EXPECT_LT(std::min(first, second), kWindow * 8)
      << "the heap grew by " << first << " bytes over cycles 100 to 160 and " << second << " over 160 to 220";
}

INSTANTIATE_TEST_SUITE_P(Examples, Lifecycle, ::testing::Values("thermo", "phaselog", "relay", "rowfeed", "showcase"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
