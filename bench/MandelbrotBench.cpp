// The Mandelbrot frame, side by side in one run:
//  - Straightforward: the render as written, the modulus from the hypotenuse
//    function on every iteration;
//  - Shipped: the showcase's renderer (same bits, see the unit tests);
//  - Floor: only the final smooth-count formula for all 16,384 pixels, the
//    part no renderer can avoid, chained in pixel order;
//  - LibmFloor: that formula's library calls alone, in passes;
//  - Conversion: the palette conversion of a frame into a 24-bit image, as
//    shipped, as it was written before, and a plain loop over the samples
//    into a buffer made once (the loop without the image around it);
//  - Tick: one whole animation tick of the showcase on the stand-in host
//    (counters, file image, Mandelbrot frame, commit, re-post).
// Frames cycle through the 80-frame zoom schedule so every zoom is measured.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ImageResources.h"
#include "ShowcaseRunnable.h"
#include "support/FakeContext.h"
#include "support/ReferenceMandelbrot.h"
#include "vrx/host/HostServices.h"
#include "vrx/host/PngFile.h"

namespace {

// The palette index as the conversion was first written (the baseline the
// shipped pixelRow is measured against): trunc(v * 50) mod 1024 through a
// checked conversion to a 64-bit integer, for samples above zero.
std::uint32_t firstWrittenIndex(double sample) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  const double scaled = sample * 50.0;
  const std::int64_t truncated =
      scaled > -kLimit && scaled < kLimit ? static_cast<std::int64_t>(scaled) : std::numeric_limits<std::int64_t>::min();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncated) & 1023u);
}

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

// The library calls alone that the final formula must make, one hypot and
// two log per pixel, in the order that lets them overlap best (each pass
// over all 16,384 pixels before the next, as the renderer runs them per
// row): what a frame costs at least with these functions.
void LibmFloor(benchmark::State& state) {
  std::vector<double> re(16384), im(16384), out(16384);
  for (std::size_t i = 0; i < re.size(); ++i) {
    re[i] = 1.0 + static_cast<double>(i % 128) / 7.0;
    im[i] = 0.5 + static_cast<double>(i / 128) / 9.0;
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::hypot(re[i], im[i]);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::log(out[i]);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::log(out[i]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(LibmFloor)->Unit(benchmark::kMicrosecond);

// The conversion as it was first written, kept here as the baseline: the
// palette lookup and three byte stores per sample.
class PaletteAsWritten : public showcase::PaletteImageProvider {
 public:
  vrx::RefCountedPtr<showcase::Resource> convert(const vrx::RefCountedPtr<showcase::Resource>& source,
                                                 std::int32_t* status) override {
    const vrx::RefCountedPtr<showcase::MandelbrotImage> frame(source);
    const std::uint32_t width = frame->m_width;
    const std::uint32_t height = frame->m_height;
    const vrx::RefCountedPtr<vrx::resourcer::MemoryImage> image(new vrx::resourcer::MemoryImage(m_imageType, this));
    image->m_depth = 3;
    image->m_buffer = vrx::RefCountedPtr<vrx::resourcer::PixelBuffer>(new vrx::resourcer::PixelBuffer(width * height * 3u));
    image->m_width = width;
    image->m_height = height;
    image->m_stride = width * 3u;
    for (std::uint32_t r = 0; r < height; ++r) {
      const double* in = frame->row(r);
      std::uint8_t* out = image->rowData(r);
      for (std::uint32_t k = 0; k < width; ++k) {
        const double v = in[k];
        std::uint32_t colour = 0;
        if (v > 0) colour = m_palette[firstWrittenIndex(v)];
        out[3 * k] = static_cast<std::uint8_t>(colour & 0xFFu);
        out[3 * k + 1] = static_cast<std::uint8_t>((colour >> 8) & 0xFFu);
        out[3 * k + 2] = static_cast<std::uint8_t>((colour >> 16) & 0xFFu);
      }
    }
    *status = kConverted;
    return vrx::RefCountedPtr<showcase::Resource>(image);
  }
};

std::vector<vrx::RefCountedPtr<showcase::MandelbrotImage>> zoomFrames() {
  static showcase::MandelbrotImageProvider provider;  // the frames' creator: outlives them
  std::vector<vrx::RefCountedPtr<showcase::MandelbrotImage>> frames;
  for (std::uint32_t f = 0; f < 80; ++f) frames.push_back(provider.createFrame(vrx::resourcer::ResourceTypeId(2), f));
  return frames;
}

void convertFrames(benchmark::State& state, showcase::PaletteImageProvider& palette) {
  const auto frames = zoomFrames();
  std::uint32_t frame = 0;
  std::int32_t status = 0;
  for (auto _ : state) {
    vrx::RefCountedPtr<showcase::Resource> image =
        palette.convert(vrx::RefCountedPtr<showcase::Resource>(frames[frame++ % 80]), &status);
    benchmark::DoNotOptimize(image.get());
  }
}

void ConversionShipped(benchmark::State& state) {
  showcase::PaletteImageProvider palette;
  convertFrames(state, palette);
}
BENCHMARK(ConversionShipped)->Unit(benchmark::kMicrosecond);

void ConversionAsWritten(benchmark::State& state) {
  PaletteAsWritten palette;
  convertFrames(state, palette);
}
BENCHMARK(ConversionAsWritten)->Unit(benchmark::kMicrosecond);

void ConversionPlainLoop(benchmark::State& state) {
  const showcase::PaletteImageProvider palette;
  const auto frames = zoomFrames();
  std::vector<std::uint8_t> out(128 * 128 * 3);
  std::uint32_t frame = 0;
  for (auto _ : state) {
    const double* in = frames[frame++ % 80]->m_samples;
    for (std::size_t k = 0; k < 128 * 128; ++k) {
      const std::uint32_t colour = in[k] > 0 ? palette.m_palette[firstWrittenIndex(in[k])] : 0;
      out[3 * k] = static_cast<std::uint8_t>(colour);
      out[3 * k + 1] = static_cast<std::uint8_t>(colour >> 8);
      out[3 * k + 2] = static_cast<std::uint8_t>(colour >> 16);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ConversionPlainLoop)->Unit(benchmark::kMicrosecond);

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
