// Out-of-memory sweep: each example model runs once to count its host
// allocations N, then again for every k in 1..N with allocation k failing,
// and with every allocation from k on failing. Every run must end normally
// (exit code 0, 4 when a host service itself could not be made, or 7 when a
// component was not created), report no assertion and return every host block.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "ImageResources.h"
#include "support/CoreFixture.h"
#include "support/ReferenceMandelbrot.h"
#include "vrx/core/Testing.h"
#include "vrx/host/ModelRun.h"

// The plugins' ordinary allocations that may fail (resource objects and
// pixel bytes, allocated with new (std::nothrow)) are failed the same way:
// this program replaces the global allocation functions, and the nothrow
// forms answer null on request. All forms go through malloc/free so that
// the sanitizers see one consistent allocator.
namespace {
std::atomic<std::uint64_t> g_nothrowCalls{0};
std::atomic<std::uint64_t> g_nothrowFailAt{0};
std::atomic<bool> g_nothrowFailAfter{false};

void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* allocateNothrow(std::size_t size) noexcept {
  const std::uint64_t n = ++g_nothrowCalls;
  const std::uint64_t at = g_nothrowFailAt.load();
  if (at != 0 && (g_nothrowFailAfter.load() ? n >= at : n == at)) return nullptr;
  return std::malloc(size ? size : 1);
}
void failNothrow(std::uint64_t k, bool andAfter) {
  g_nothrowCalls = 0;
  g_nothrowFailAfter = andAfter;
  g_nothrowFailAt = k;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using vrx::host::RunOptions;

RunOptions optionsFor(const std::string& model) {
  RunOptions options;
  options.modelDir = std::string(VRX_EXAMPLES_DIR) + "/" + model;
  options.pluginPath = {VRX_PLUGIN_DIR};
  return options;
}

// The lines of `run` from the first one that is not the same line of `clean`.
std::vector<std::string> differentLines(const std::string& run, const std::string& clean) {
  std::istringstream a(run), b(clean);
  std::vector<std::string> out;
  std::string x, y;
  while (std::getline(a, x)) {
    if (out.empty() && std::getline(b, y) && x == y) continue;
    out.push_back(x);
  }
  return out;
}

class OomSweep : public vrx::test::CoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Runs the model once per k in 1..count, first with allocation k failing
  // alone, then with every allocation from k on: `fail(k, andAfter)` sets the
  // failure (k = 0 clears it), `judge` checks the run's outcome. Every run
  // must give back every host block and report no assertion.
  template <class Fail, class Judge>
  void sweep(const RunOptions& options, std::uint64_t count, const char* what, Fail fail, Judge judge) {
    for (bool andAfter : {false, true}) {
      for (std::uint64_t k = 1; k <= count; ++k) {
        const std::uint64_t blocks = vrx_testing_liveBlocks();
        std::ostringstream trace;
        std::string why;
        fail(k, andAfter);
        const int code = vrx::host::runModel(options, trace, &why);
        const std::uint64_t injected = vrx_testing_injectedFailures();
        fail(0, false);
        const std::string label = std::string(GetParam()) + ": " + what + " " + std::to_string(k) +
                                  (andAfter ? " and after" : " only") + " failing";
        judge(code, trace.str(), why, injected, label);
        EXPECT_EQ(vrx_testing_liveBlocks(), blocks) << label;
        ASSERT_TRUE(m_recorder.reports().empty()) << label << ": " << m_recorder.reports().front();
      }
    }
  }
};

TEST_P(OomSweep, EveryFailingAllocationEndsCleanly) {
  const RunOptions options = optionsFor(GetParam());
  std::ostringstream clean;
  std::string error;
  const std::uint64_t callsBefore = vrx_testing_allocationCalls();
  ASSERT_EQ(vrx::host::runModel(options, clean, &error), 0) << error;
  const std::uint64_t n = vrx_testing_allocationCalls() - callsBefore;
  ASSERT_GT(n, 0u);

  std::uint64_t failedRuns = 0;
  sweep(options, n, "allocation", &vrx_testing_failAllocation,
        [&](int code, const std::string& trace, const std::string& why, std::uint64_t injected,
            const std::string& label) {
          EXPECT_GT(injected, 0u) << label;
          EXPECT_TRUE(code == vrx::host::kExitOk || code == vrx::host::kExitRuntime ||
                      code == vrx::host::kExitNotCreated)
              << label << ": exit " << code << ", " << why;
          if (code != vrx::host::kExitOk) {
            ++failedRuns;
            EXPECT_FALSE(why.empty()) << label;
          }
          // The failure shows where it happened: the first line that differs
          // from the clean run is the one that says what could not be had.
          const auto lines = differentLines(trace, clean.str());
          ASSERT_FALSE(lines.empty()) << label << ": the run reads as a clean one";
          EXPECT_NE(lines[0].find("host: out of memory: no "), std::string::npos)
              << label << ": first line that differs from the clean run: " << lines[0];
          // A block the host itself could not have is explained by the
          // service that wanted it: what it could not give, or what was not made.
          if (lines[0].find("host block for the host") != std::string::npos && code == vrx::host::kExitOk) {
            const std::string next = lines.size() > 1 ? lines[1] : "";
            EXPECT_TRUE(next.find("host: out of memory: ") != std::string::npos ||
                        next.find("not created") != std::string::npos)
                << label << ": nothing says what the host could not make; next line: " << next;
          }
        });
  std::printf("oom sweep %s: %llu host allocations, %llu runs, %llu ended with a reported failure\n", GetParam(),
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(2 * n),
              static_cast<unsigned long long>(failedRuns));
}

TEST_P(OomSweep, EveryFailingNothrowAllocationEndsCleanly) {
  const RunOptions options = optionsFor(GetParam());
  std::ostringstream clean;
  std::string error;
  failNothrow(0, false);
  ASSERT_EQ(vrx::host::runModel(options, clean, &error), 0) << error;
  const std::uint64_t m = g_nothrowCalls.load();
  sweep(options, m, "nothrow allocation", &failNothrow,
        [&](int code, const std::string&, const std::string& why, std::uint64_t, const std::string& label) {
          // Not every such failure shows: the scenario sort's scratch buffer
          // only makes the sort slower when it cannot be had.
          EXPECT_EQ(code, vrx::host::kExitOk) << label << ": " << why;
        });
  std::printf("oom sweep %s: %llu nothrow allocations, %llu runs\n", GetParam(), static_cast<unsigned long long>(m),
              static_cast<unsigned long long>(2 * m));
}

// Without room for a row's orbits the renderer runs the final formula pixel
// by pixel instead of in passes: that path must give the same bits too.
TEST(RendererWithoutRowRoom, FramesEqualThePlainFormulaBitForBit) {
  for (std::uint32_t frame = 0; frame <= 160; ++frame) {
    failNothrow(1, false);  // the renderer's row buffer is the only nothrow allocation here
    showcase::MandelbrotImage image(vrx::resourcer::ResourceTypeId(2), nullptr, 128, 128,
                                    showcase::MandelbrotImageProvider::kCentreX,
                                    showcase::MandelbrotImageProvider::kCentreY, showcase::frameZoom(frame), 40);
    const std::uint64_t calls = g_nothrowCalls.load();
    failNothrow(0, false);
    ASSERT_EQ(calls, 1u) << "the row buffer was not asked for";
    ASSERT_NE(image.m_samples, nullptr);
    const std::vector<double> want = vrx::test::referenceFrame(frame);
    ASSERT_EQ(std::memcmp(image.m_samples, want.data(), want.size() * sizeof(double)), 0) << "frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, OomSweep, ::testing::Values("thermo", "phaselog", "relay", "rowfeed", "showcase"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
