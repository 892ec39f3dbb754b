// The HTTP callback queue during an outage: every monitoring send fails at the transport and the sensor-data
// path puts it into the real outbox (sealed, durably written). The figure is how long a task posted on the
// callback queue right behind a failed send's completion waits: the delay every other answer of the
// session sees while the outbox does its work. "until_stored_ms" is the time from the failure until the
// request is in the outbox, the work that still has to happen somewhere.
//
// The same queue while a replay round gives its files back: each replayed request's completion deletes
// or releases its file while the outbox writes failed sends of the same size. "max_wait_ms" is the longest
// wait of a task posted right behind a give-back, "median_wait_ms" the middle one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <semaphore>

#include "BenchOutbox.h"
#include "core/Formats.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "core/api/Endpoint.h"
#include "core/api/URLRequest.h"
#include "core/http/HTTPClient.h"
#include "outbox/OfflineStore.h"
#include "runtime/Clock.h"
#include "support/TestHome.h"

namespace qv {
namespace {

using OutageClock = std::chrono::steady_clock;
constexpr std::size_t kClipboardBytes = 450 * 1024;  // about a screenshot's body once in Base64
constexpr const char* kOutageToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// A session without a network: every request fails at once with a lost connection; a marker task follows
// each failure on the callback queue and notes when it ran.
class DownTransport final : public Transport {
 public:
  std::shared_ptr<DataTask> start(const URLRequest&, Completion completion) override {
    const auto posted = OutageClock::now();
    queue_->async([completion = std::move(completion)] {
      completion(
          TransportResult{URLError{URLError::networkConnectionLost, "down"}, std::nullopt, std::nullopt});
    });
    queue_->async([this, posted] {
      delay = std::chrono::duration<double>(OutageClock::now() - posted).count();
      markerRan.release();
    });
    return std::make_shared<DataTask>(++started_);
  }
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

  double delay = 0;  // written on the queue before markerRan is released
  std::binary_semaphore markerRan{0};

 private:
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("bench.down");
  std::uint64_t started_ = 0;
};

URLRequest clipboardRequest(std::uint32_t seed) {
  const Settings settings = Settings::testDefaults();
  std::mt19937 random(seed);
  std::string data(kClipboardBytes / 4 * 3, '\0');
  for (auto& byte : data) byte = static_cast<char>(random());
  return *URLRequest::make(
      settings, Endpoint::addClipboard(AddClipboard{kOutageToken, formatUpload(wallNow()), eDataFormat::image,
                                                    base64Encode(data)}));
}

void BM_CallbackQueueDelayWhileStoring(benchmark::State& state) {
  test::TempHome home{"qv-outagebench"};
  test::PrivateLog log{home.root() / "log"};
  auto token = std::make_shared<Token>();
  token->setValue(kOutageToken);
  auto store = bench::privateOutbox(home, log, token);
  auto transport = std::make_shared<DownTransport>();
  HTTPClient http(log.clock(), transport, token, log.get(), store);

  double untilStored = 0;
  std::uint32_t seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const URLRequest request = clipboardRequest(++seed);
    state.ResumeTiming();
    const auto start = OutageClock::now();
    (void)http.sendSensorData(request, ExamWindowVerdict::admitted, std::nullopt);
    transport->markerRan.acquire();
    state.SetIterationTime(transport->delay);
    // The outbox has the request once its queue has run what was handed to it.
    (void)store->count();
    untilStored += std::chrono::duration<double>(OutageClock::now() - start).count();
  }
  if (store->count() != seed) state.SkipWithError("not every failed send was stored");
  state.counters["until_stored_ms"] = untilStored * 1000 / static_cast<double>(seed);
}
BENCHMARK(BM_CallbackQueueDelayWhileStoring)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CallbackQueueDelayWhileGivingBack(benchmark::State& state) {
  constexpr std::size_t kReplayed = 60;
  test::TempHome home{"qv-givebackbench"};
  test::PrivateLog log{home.root() / "log"};
  auto token = std::make_shared<Token>();
  token->setValue(kOutageToken);
  auto store = bench::privateOutbox(home, log, token);
  const Settings settings = Settings::testDefaults();
  for (std::size_t i = 0; i < kReplayed; ++i) {
    const auto stored =
        URLRequest::make(settings, Endpoint::addProcess(AddProcess{kOutageToken, formatUpload(wallNow()),
                                                                   "replayed-" + std::to_string(i)}));
    if (!store->save(*stored)) state.SkipWithError("setup save failed");
  }
  const auto replayed = store->claimBatch(kReplayed, {});
  if (replayed.size() != kReplayed) state.SkipWithError("setup claim failed");
  auto callbacks = SerialQueue::make("bench.callbacks");

  std::vector<double> waits;
  std::uint32_t seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    URLRequest failed = clipboardRequest(++seed);
    state.ResumeTiming();
    // A failed send handed over, then a replayed request's completion, then any other answer.
    callbacks->async([&store, failed = std::move(failed)]() mutable { store->saveLater(std::move(failed)); });
    const auto posted = OutageClock::now();
    const OfflinePackage& package = replayed[waits.size() % replayed.size()];
    const bool delivered = waits.size() % 2 == 0;
    callbacks->async([&store, &package, delivered] {
      if (delivered) {
        store->remove(package);
      } else {
        store->release(package);
      }
    });
    double wait = 0;
    std::binary_semaphore ran{0};
    callbacks->async([&] {
      wait = std::chrono::duration<double>(OutageClock::now() - posted).count();
      ran.release();
    });
    ran.acquire();
    state.SetIterationTime(wait);
    waits.push_back(wait);
  }
  if (!store->drain(120)) state.SkipWithError("the outbox did not settle");
  if (store->count() != seed + kReplayed / 2) state.SkipWithError("a give-back or a save went missing");
  std::sort(waits.begin(), waits.end());
  state.counters["max_wait_ms"] = waits.back() * 1000;
  state.counters["median_wait_ms"] = waits[waits.size() / 2] * 1000;
}
BENCHMARK(BM_CallbackQueueDelayWhileGivingBack)
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
