// Cost of one screenshot tick on a 3840 x 2160 display: the analysis (the small copy and its comparison
// with the last one) against one memcpy of the frame, and the JPEG encode against plain TurboJPEG on the
// same frame.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>
#include <vector>

#include "monitoring/Jpeg.h"
#include "monitoring/ScreenAnalysis.h"
#include "monitoring/ScreenshotSensor.h"
#include "support/FakeDisplayCapture.h"

namespace qv {
namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// Something like a desktop: a gradient, a few windows, and lines of "text".
const platform::PixelImage& frame() {
  static const platform::PixelImage picture = [] {
    platform::PixelImage p = test::solidPicture(kWidth, kHeight, 0, 0, 0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* px = p.bytes.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        px[0] = static_cast<std::uint8_t>(120 + y / 20);
        px[1] = static_cast<std::uint8_t>(60 + x / 40);
        px[2] = 40;
      }
    }
    test::paint(p, 200, 150, 1800, 1300, 250, 250, 250);
    test::paint(p, 2100, 400, 1500, 1500, 40, 44, 52);
    std::mt19937 gen(3);
    for (int line = 0; line < 60; ++line) {
      const int y = 200 + line * 20;
      for (int x = 240; x < 1900; x += 9) {
        if (gen() % 5 != 0) test::paint(p, x, y, 6, 11, 20, 20, 20);
      }
    }
    return p;
  }();
  return picture;
}

void BM_MemcpyOfFrame(benchmark::State& state) {
  const auto& f = frame();
  std::vector<std::uint8_t> copy(f.bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), f.bytes.data(), f.bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_MemcpyOfFrame)->Unit(benchmark::kMillisecond);

// What the sensor does with every frame: the small copy and its change against the last one.
void BM_AnalysisStep(benchmark::State& state) {
  const auto& f = frame();
  const auto previous = makeAnalysis(f.view(), ScreenshotSensor::kAnalysisMaxDim);
  for (auto _ : state) {
    auto current = makeAnalysis(f.view(), ScreenshotSensor::kAnalysisMaxDim);
    benchmark::DoNotOptimize(
        diffPct(*previous, *current, ScreenshotSensor::kStrideX, ScreenshotSensor::kStrideY));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_AnalysisStep)->Unit(benchmark::kMillisecond);

void BM_EncodeJpeg(benchmark::State& state) {
  const auto& f = frame();
  std::size_t size = 0;
  for (auto _ : state) {
    auto jpeg = encodeJpeg(f.view(), ScreenshotSensor::kJpegQuality);
    size = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond);

// TurboJPEG alone, with the same settings, into a buffer it keeps.
void BM_PlainTurboJpeg(benchmark::State& state) {
  const auto& f = frame();
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    tjCompress2(handle, f.bytes.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &out, &size, TJSAMP_420, 60,
                TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(out);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  tjFree(out);
  tjDestroy(handle);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_PlainTurboJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
