// What it costs to keep one undelivered screenshot-sized request (600 KB): sealing it and writing it
// durably through the outbox, against a plain write and fsync of the same number of bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/api/URLRequest.h"
#include "outbox/OfflineStore.h"
#include "support/TestHome.h"

namespace {

constexpr std::size_t kBodyBytes = 600 * 1024;

std::string bodyOf(std::size_t size, std::int64_t serial) {
  std::string body = R"({"Data":")" + std::to_string(serial) + "-";
  body.resize(size - 2, 'A');
  return body + "\"}";
}

void BM_SaveSealedDurable(benchmark::State& state) {
  qv::test::TempHome home{"qv-outboxbench"};
  qv::test::PrivateLog log{home.root() / "log"};
  const auto folder = home.data() / "Quorvantis";
  qv::OfflineStore::Dependencies deps;
  deps.folder = [folder] { return std::optional<std::filesystem::path>(folder); };
  deps.makeKey = [] { return qv::SealingKey{}; };
  deps.logger = log.get();
  qv::OfflineStore store(std::move(deps));
  std::filesystem::create_directories(folder);
  qv::URLRequest request;
  request.url = "https://backend.example/mac/api/addScreenShot";
  std::int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    request.body = bodyOf(kBodyBytes, serial++);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      std::filesystem::remove(entry.path());
    state.ResumeTiming();
    if (!store.save(request)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}
BENCHMARK(BM_SaveSealedDurable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The durable write alone (temporary file, fsync, rename, folder fsync) of the same bytes, unsealed.
void BM_DurableWriteOnly(benchmark::State& state) {
  qv::test::TempFolder folder("qv-outboxbench-durable");
  const auto path = folder / "durable.qvoff";
  const std::string bytes = bodyOf(kBodyBytes, 0);
  const auto writer = qv::OutboxFileWriter::durable();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    if (!writer->write(path, bytes).ok()) state.SkipWithError("durable write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}
BENCHMARK(BM_DurableWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteAndFsync(benchmark::State& state) {
  qv::test::TempFolder folder("qv-outboxbench-plain");
  const auto path = folder / "plain.bin";
  const std::string bytes = bodyOf(kBodyBytes, 0);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("plain write failed");
    }
    if (fd >= 0) ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}
BENCHMARK(BM_PlainWriteAndFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
