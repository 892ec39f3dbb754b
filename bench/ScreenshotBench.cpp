// Cost of one screenshot tick on a 3840 x 2160 display: the analysis (the small copy and its comparison
// with the last one) against one memcpy of the frame, the JPEG encode against plain TurboJPEG on the
// same frame, and the whole send path against the JPEG and the Base64 of the same frame. The "...Beside..."
// benchmarks time both sides in turn within each iteration and report their ratio next to its limit.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <random>
#include <semaphore>
#include <vector>

#include "BenchOutbox.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "core/api/Endpoint.h"
#include "core/api/URLRequest.h"
#include "core/http/HTTPClient.h"
#include "monitoring/Jpeg.h"
#include "monitoring/ScreenAnalysis.h"
#include "monitoring/ScreenshotSensor.h"
#include "outbox/OfflineStore.h"
#include "support/FakeDisplayCapture.h"
#include "support/TestHome.h"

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

using BenchClock = std::chrono::steady_clock;

double secondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Plain TurboJPEG with the sensor's settings, into a buffer it keeps and grows itself.
class PlainTurboJpeg {
 public:
  PlainTurboJpeg() : handle_(tjInitCompress()) {}
  ~PlainTurboJpeg() {
    tjFree(out_);
    tjDestroy(handle_);
  }
  PlainTurboJpeg(const PlainTurboJpeg&) = delete;
  PlainTurboJpeg& operator=(const PlainTurboJpeg&) = delete;

  std::string_view encode(const platform::PixelImage& f) {
    tjCompress2(handle_, f.bytes.data(), f.width, f.width * 4, f.height, TJPF_BGRX, &out_, &size_, TJSAMP_420,
                60, TJFLAG_FASTDCT);
    return {reinterpret_cast<const char*>(out_), size_};
  }

 private:
  tjhandle handle_;
  unsigned char* out_ = nullptr;
  unsigned long size_ = 0;
};

// The client's encoder against plain TurboJPEG, in turn. Meant for a fresh process:
//   ScreenshotBench --benchmark_filter=BM_JpegBesidePlainTurboJpeg
void BM_JpegBesidePlainTurboJpeg(benchmark::State& state) {
  const auto& f = frame();
  PlainTurboJpeg plain;
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto start = BenchClock::now();
    const auto jpeg = encodeJpegToThreadBuffer(f.view(), ScreenshotSensor::kJpegQuality);
    const double one = secondsSince(start);
    ours += one;
    state.SetIterationTime(one);
    if (!jpeg) state.SkipWithError("encode failed");
    start = BenchClock::now();
    benchmark::DoNotOptimize(plain.encode(f).data());
    theirs += secondsSince(start);
  }
  state.counters["rate_vs_plain"] = theirs / ours;
  state.counters["limit_at_least"] = 0.95;
}
BENCHMARK(BM_JpegBesidePlainTurboJpeg)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Answers every request at once on its own queue, holding a copy of the request until then as a
// transfer does.
class AnsweringTransport final : public Transport {
 public:
  std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) override {
    queue_->async([request, completion = std::move(completion)] {
      benchmark::DoNotOptimize(request.body->data());
      completion(TransportResult{std::nullopt, 200, std::string(R"({"result":0})")});
    });
    return std::make_shared<DataTask>(++served_);
  }
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

 private:
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("bench.transport");
  std::uint64_t served_ = 0;
};

// What one screenshot costs from the frame to the transport's hands: the JPEG, the request with its
// body, and the sensor-data path with the real outbox's exam-window rule; against plain TurboJPEG and the
// Base64 of its output. Minor page faults of the path (until the answer has
// released the request) are counted over the iterations after the first five.
void BM_SendPathBesideJpegAndBase64(benchmark::State& state) {
  const Settings settings = Settings::testDefaults();
  const auto& f = frame();
  test::TempHome home{"qv-screenshotbench"};
  test::PrivateLog log{home.root() / "log"};
  auto token = std::make_shared<Token>();
  token->setValue("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  auto store = bench::privateOutbox(home, log, token);
  HTTPClient http(log.clock(), std::make_shared<AnsweringTransport>(), token, log.get(), store);
  PlainTurboJpeg plain;
  std::binary_semaphore done(0);

  double path = 0;
  double reference = 0;
  long faults = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const long faultsAtStart = minorFaults();
    auto start = BenchClock::now();
    {
      const auto jpeg = encodeJpegToThreadBuffer(f.view(), ScreenshotSensor::kJpegQuality);
      if (!jpeg) state.SkipWithError("encode failed");
      const auto request =
          URLRequest::make(settings, Endpoint::addScreenShot(AddScreenShotJpeg{
                                         token->value(), formatUpload(log.clock()->now()), 1, *jpeg}));
      http.sendSensorData(*request, ExamWindowVerdict::admitted, std::nullopt, [&done] { done.release(); });
    }
    const double one = secondsSince(start);
    path += one;
    state.SetIterationTime(one);
    done.acquire();  // the body is released before the next screenshot, as seconds apart it would be
    if (++n > 5) faults += minorFaults() - faultsAtStart;
    start = BenchClock::now();
    benchmark::DoNotOptimize(base64Encode(plain.encode(f)));
    reference += secondsSince(start);
  }
  state.counters["path_vs_jpeg_and_base64"] = path / reference;
  state.counters["limit_at_most"] = 1.3;
  state.counters["minor_faults_per_shot"] =
      n > 5 ? static_cast<double>(faults) / static_cast<double>(n - 5) : 0;
}
BENCHMARK(BM_SendPathBesideJpegAndBase64)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
