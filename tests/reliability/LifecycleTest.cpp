// Load, create, run, destroy and unload each plugin 100 times in one process:
// host blocks, heap bytes and open files stay where they were.
#include <dirent.h>
#include <malloc.h>

#include <cstddef>

#include <gtest/gtest.h>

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

TEST_P(Lifecycle, HundredLoadRunUnloadCyclesGrowNothing) {
  vrx::host::RunOptions options;
  options.modelDir = std::string(VRX_EXAMPLES_DIR) + "/" + GetParam();
  options.pluginDir = VRX_PLUGIN_DIR;
  auto once = [&] {
    std::ostringstream trace;
    std::string error;
    ASSERT_EQ(vrx::host::runModel(options, trace, &error), 0) << error;
  };
  for (int i = 0; i < 20; ++i) once();  // warm-up: state the runtimes make lazily, once
  const std::uint64_t blocks = vrx_testing_liveBlocks();
  const std::size_t heap = VRX_HEAP_BYTES();
  const std::size_t files = openFiles();
  for (int i = 0; i < 100; ++i) once();
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks);
  EXPECT_EQ(openFiles(), files);
  // A leak of one small object per cycle would already show as 100 times its size.
  EXPECT_LE(VRX_HEAP_BYTES(), heap + 4096) << "heap grew from " << heap;
}

INSTANTIATE_TEST_SUITE_P(Examples, Lifecycle, ::testing::Values("thermo", "phaselog", "relay", "rowfeed", "showcase"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
