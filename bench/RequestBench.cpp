// Cost of building and encoding one screenshot upload: a 600 KB JPEG turned into Base64, wrapped in its
// record and encoded as the request's JSON body. BM_ScreenShotEncodingBesideBase64 times the request
// the sensor makes from the JPEG bytes and the plain Base64 of the same bytes in turn, and reports their
// ratio next to its limit.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <span>
#include <string>

#include "core/Settings.h"
#include "core/api/Base64.h"
#include "core/api/Endpoint.h"
#include "core/api/URLRequest.h"

namespace qv {
namespace {

constexpr std::size_t kJpegBytes = 600'000;
constexpr const char* kToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

const std::string& jpeg() {
  static const std::string bytes = [] {
    std::mt19937 gen(7);
    std::string b(kJpegBytes, '\0');
    for (auto& c : b) c = static_cast<char>(gen());
    b[0] = '\xFF';
    b[1] = '\xD8';
    return b;
  }();
  return bytes;
}

void BM_Base64Of600KB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base64Encode(jpeg()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJpegBytes));
}
BENCHMARK(BM_Base64Of600KB)->Unit(benchmark::kMicrosecond);

void BM_EncodeScreenShotRequest(benchmark::State& state) {
  const Settings settings = Settings::testDefaults();
  const std::string data = base64Encode(jpeg());
  for (auto _ : state) {
    auto request =
        URLRequest::make(settings, Endpoint::addScreenShot({kToken, "2024-05-01T10:00:00.000", 1, data}));
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeScreenShotRequest)->Unit(benchmark::kMicrosecond);

// What a screenshot sensor pays per display: the request whose body gets the Base64 written into it.
void BM_BuildScreenShotRequestFromJpeg(benchmark::State& state) {
  const Settings settings = Settings::testDefaults();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(jpeg().data()),
                                            jpeg().size());
  for (auto _ : state) {
    auto request = URLRequest::make(
        settings, Endpoint::addScreenShot(AddScreenShotJpeg{kToken, "2024-05-01T10:00:00.000", 1, bytes}));
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJpegBytes));
}
BENCHMARK(BM_BuildScreenShotRequestFromJpeg)->Unit(benchmark::kMicrosecond);

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_ScreenShotEncodingBesideBase64(benchmark::State& state) {
  const Settings settings = Settings::testDefaults();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(jpeg().data()),
                                            jpeg().size());
  double encoding = 0;
  double base64 = 0;
  long faults = 0;
  for (auto _ : state) {
    const long faultsAtStart = minorFaults();
    auto start = std::chrono::steady_clock::now();
    {
      auto request = URLRequest::make(
          settings, Endpoint::addScreenShot(AddScreenShotJpeg{kToken, "2024-05-01T10:00:00.000", 1, bytes}));
      benchmark::DoNotOptimize(request);
    }
    const double one = secondsSince(start);
    encoding += one;
    faults += minorFaults() - faultsAtStart;
    state.SetIterationTime(one);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(base64Encode(jpeg()));
    base64 += secondsSince(start);
  }
  state.counters["encoding_vs_base64"] = encoding / base64;
  state.counters["limit_at_most"] = 1.5;
  state.counters["minor_faults_per_request"] =
      static_cast<double>(faults) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJpegBytes));
}
BENCHMARK(BM_ScreenShotEncodingBesideBase64)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
