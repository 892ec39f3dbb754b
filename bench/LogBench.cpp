// The log from a sensor's point of view: what one line costs the caller, and how many lines per second
// the writer queue puts on file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/LoggerUtil.h"
#include "support/TestHome.h"

namespace {

// A log of its own in a private home.
struct Fixture {
  qv::test::TempHome home{"qv-logbench"};
  qv::test::PrivateLog log{home.data() / "Quorvantis"};
  qv::LoggerUtil* logger = log.get();
};

const std::string kLine = "ClipboardSensor: pasteboard changed, 42 bytes of text sent";

// The caller's cost of one plain line (the writer works in parallel).
void BM_WritePlainLine_Caller(benchmark::State& state) {
  static Fixture* fixture = nullptr;
  if (state.thread_index() == 0) fixture = new Fixture;
  for (auto _ : state) {
    fixture->logger->write(kLine, qv::LogLevel::info);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    fixture->logger->flush();
    delete fixture;  // every thread has left its loop
    fixture = nullptr;
  }
}
BENCHMARK(BM_WritePlainLine_Caller)->Threads(1)->Threads(4)->UseRealTime();

// The caller's cost of a sensor run's block: start, three context lines, end.
void BM_WriteBlock_Caller(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    const qv::LogContextId id = fixture.logger->start("\x1b[1;32mClipboardSensor\x1b[0m", "✂️ ");
    fixture.logger->write(kLine, qv::LogLevel::info, 1, id);
    fixture.logger->write(kLine, qv::LogLevel::info, 1, id);
    fixture.logger->write(kLine, qv::LogLevel::warning, 1, id);
    fixture.logger->end(id);
  }
  state.SetItemsProcessed(state.iterations() * 3);
  fixture.logger->flush();
}
BENCHMARK(BM_WriteBlock_Caller);

// Lines per second that the writer sustains: a burst of lines, timed until the last is on file.
void BM_WriterThroughput(benchmark::State& state) {
  Fixture fixture;
  const auto lines = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines; ++i) fixture.logger->write(kLine, qv::LogLevel::info);
    fixture.logger->flush();
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_WriterThroughput)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A debug line is dropped before it is queued.
void BM_WriteDebugLine_Caller(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) fixture.logger->write(kLine, qv::LogLevel::debug);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDebugLine_Caller);

}  // namespace
