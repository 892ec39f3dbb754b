// Cost of building and encoding one screenshot upload: a 600 KB JPEG turned into Base64, wrapped in its
// record and encoded as the request's JSON body.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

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
  const std::string data = base64Encode(jpeg());
  for (auto _ : state) {
    auto request = URLRequest::make(Endpoint::addScreenShot({kToken, "2024-05-01T10:00:00.000", 1, data}));
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeScreenShotRequest)->Unit(benchmark::kMicrosecond);

// What a screenshot sensor pays per display: Base64, record, JSON body and request.
void BM_BuildScreenShotRequestFromJpeg(benchmark::State& state) {
  for (auto _ : state) {
    AddScreenShot record{kToken, "2024-05-01T10:00:00.000", 1, base64Encode(jpeg())};
    auto request = URLRequest::make(Endpoint::addScreenShot(std::move(record)));
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJpegBytes));
}
BENCHMARK(BM_BuildScreenShotRequestFromJpeg)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
