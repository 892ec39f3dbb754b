#include <benchmark/benchmark.h>

#include <atomic>

#include "runtime/DefaultsSuite.h"
#include "runtime/RepeatingTimer.h"
#include "runtime/Semaphore.h"
#include "runtime/SerialQueue.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

// Tasks posted to one queue and drained (system runtime).
void BM_SerialQueueAsync(benchmark::State& state) {
  auto queue = SerialQueue::make("bench");
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> ran{0};
    Semaphore done;
    for (int i = 0; i < batch; ++i) {
      queue->async([&] {
        if (++ran == batch) done.signal();
      });
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SerialQueueAsync)->Arg(1)->Arg(1000);

// Ten minutes of a one-second timer on virtual time: the cost a test pays per simulated tick.
void BM_VirtualTenMinutesOfTicks(benchmark::State& state) {
  for (auto _ : state) {
    test::ScopedVirtualRuntime runtime;
    auto queue = SerialQueue::make("ticks");
    std::atomic<int> ticks{0};
    auto timer = RepeatingTimer::start(queue, 1, 1, 0.1, [&] { ++ticks; });
    runtime->advance(600);
    timer->cancel();
    benchmark::DoNotOptimize(ticks.load());
  }
  state.SetItemsProcessed(state.iterations() * 600);
}
BENCHMARK(BM_VirtualTenMinutesOfTicks);

// One defaults write (a sensor may record activity every 0.1 s), including the durable rewrite (two fsyncs).
void BM_DefaultsSet(benchmark::State& state) {
  char folder[] = "/tmp/qv-bench-defaults-XXXXXX";
  if (!::mkdtemp(folder)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto suite = DefaultsFolder::make(std::filesystem::path(folder) / "quorvantis")->suite("bench");
  for (int i = 0; i < 20; ++i) suite->set("key" + std::to_string(i), i);
  double value = 0;
  for (auto _ : state) suite->set("lastActivity", value += 0.1);
  suite->wipe();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DefaultsSet);

}  // namespace
}  // namespace qv
