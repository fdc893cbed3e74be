// The Mandelbrot frame, side by side in one run:
//  - Straightforward: the render as written, the modulus from the hypotenuse
//    function on every iteration;
//  - Shipped: the showcase's renderer (same bits, see the unit tests);
//  - Floor: only the final smooth-count formula for all 16,384 pixels, the
//    part no renderer can avoid;
//  - Tick: one whole animation tick of the showcase on the stand-in host
//    (counters, file image, Mandelbrot frame, commit, re-post).
// Frames cycle through the 80-frame zoom schedule so every zoom is measured.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ImageResources.h"
#include "ShowcaseRunnable.h"
#include "support/FakeContext.h"
#include "support/ReferenceMandelbrot.h"
#include "vrx/host/HostServices.h"
#include "vrx/host/PngFile.h"

namespace {

void Straightforward(benchmark::State& state) {
  std::uint32_t frame = 0;
  for (auto _ : state) {
    std::vector<double> samples = vrx::test::referenceFrame(frame++ % 80);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(Straightforward)->Unit(benchmark::kMicrosecond);

void Shipped(benchmark::State& state) {
  showcase::MandelbrotImageProvider provider;
  std::uint32_t frame = 0;
  for (auto _ : state) {
    vrx::RefCountedPtr<showcase::MandelbrotImage> image =
        provider.createFrame(vrx::resourcer::ResourceTypeId(2), frame++ % 80);
    benchmark::DoNotOptimize(image->m_samples);
  }
}
BENCHMARK(Shipped)->Unit(benchmark::kMicrosecond);

void Floor(benchmark::State& state) {
  // Final orbits of a real frame: escape counts and final z.
  std::vector<double> re(16384), im(16384), j(16384);
  for (std::size_t i = 0; i < re.size(); ++i) {
    re[i] = 1.0 + static_cast<double>(i % 128) / 7.0;
    im[i] = 0.5 + static_cast<double>(i / 128) / 9.0;
    j[i] = static_cast<double>(i % 40);
  }
  const double L = static_cast<double>(std::log(2.0f));
  std::vector<double> out(16384);
  for (auto _ : state) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = j[i] - std::log(std::log(std::hypot(re[i], im[i])) / L);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(Floor)->Unit(benchmark::kMicrosecond);

void Tick(benchmark::State& state) {
  using vrx::RefCountedPtr;
  const std::string folder = "/tmp/vrx-tick-bench";
  std::system(("mkdir -p " + folder).c_str());
  std::ofstream(folder + "/datapool.dp")
      << "11 int 0\n12 int 5\n13 bool 0\n14 image\n15 image\n16 int 0\n17 text \"\"\n18 textlist\n19 int 0\n20 int 3\n";
  vrx::host::RgbImage badge;
  badge.width = badge.height = 48;
  badge.rgb.assign(48 * 48 * 3, 128);
  std::string error;
  vrx::host::writePng(folder + "/badge.png", badge, &error);

  RefCountedPtr<vrx::test::FakeContext> context(new vrx::test::FakeContext);
  vrx::host::HostServices host;
  if (!host.make(&error) || !host.registerWith(*context)) {
    state.SkipWithError(error.c_str());
    return;
  }
  host.settings->set("vrx.model.default.path", vrx::configuration::kSettingText, folder);
  host.settings->set("datapoolFile", vrx::configuration::kSettingFilePath, "datapool.dp");
  host.settings->set("ImageFile", vrx::configuration::kSettingFilePath, "badge.png");
  RefCountedPtr<showcase::ShowcaseRunnable> runnable(
      showcase::createShowcaseRunnable(RefCountedPtr<vrx::FactoryContext>(context)));
  runnable->run();
  vrx::host::VirtualDispatcher& dispatcher = *host.dispatcher;
  dispatcher.runUntil(dispatcher.now());
  for (auto _ : state) dispatcher.runUntil(dispatcher.now() + 500);  // exactly one tick
  runnable->stop();
  host.shutDown();
}
BENCHMARK(Tick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
