// The outbox against its limits, each measured beside its reference in the same process:
// - saving a screenshot-sized request (600 KB) at most 3x a plain write and fsync of the same bytes;
// - reading a stored screenshot back at most 2 ms: a real 4K screenshot request (JPEG of a 3840x2160
//   desktop, built as the sensor builds it), each iteration from a file not read before, dropped from the
//   page cache after it was written;
// - counting and choosing the oldest 25 without the disk: the folder's files are moved away after the
//   launch's listing, and both answers must stay the same;
// - draining N stored requests in time linear in N: the time per file at 10,000 within 1.5x of that at 100.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "core/Formats.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "core/api/Endpoint.h"
#include "core/api/URLRequest.h"
#include "monitoring/Jpeg.h"
#include "monitoring/ScreenshotSensor.h"
#include "outbox/OfflineStore.h"
#include "runtime/Clock.h"
#include "support/FakeDisplayCapture.h"
#include "support/FakeExamWindow.h"
#include "support/TestHome.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kScreenshotBodyBytes = 600 * 1024;
constexpr const char* kToken = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr unsigned kPhotoNoise = 16;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A screenshot request's body as the sensor writes it: token, time stamp, screen, Base64 JPEG.
std::string screenshotBody(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string jpeg(kScreenshotBodyBytes / 4 * 3, '\0');
  for (auto& byte : jpeg) byte = static_cast<char>(random());
  return std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + qv::formatUpload(qv::wallNow()) +
         R"(","ScreenNumber":1,"Data":")" + qv::base64Encode(jpeg) + "\"}";
}

// The JPEG of a 3840x2160 desktop as the screenshot sensor encodes it: a gradient, windows, lines of
// "text" and a photo-like noisy area, so that the request is about as large as a real one (~870 KB).
const std::vector<std::uint8_t>& desktopJpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    constexpr int kWidth = 3840;
    constexpr int kHeight = 2160;
    auto picture = qv::test::solidPicture(kWidth, kHeight, 0, 0, 0);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* px = picture.bytes.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        px[0] = static_cast<std::uint8_t>(120 + y / 20);
        px[1] = static_cast<std::uint8_t>(60 + x / 40);
        px[2] = 40;
      }
    }
    qv::test::paint(picture, 200, 150, 1800, 1300, 250, 250, 250);
    for (int line = 0; line < 60; ++line) {
      for (int x = 240; x < 1900; x += 9) {
        if (random() % 5 != 0) qv::test::paint(picture, x, 200 + line * 20, 6, 11, 20, 20, 20);
      }
    }
    // A photo in a viewer window: noise over a soft gradient.
    for (int y = 400; y < 1900; ++y) {
      for (int x = 2100; x < 3600; ++x) {
        std::uint8_t* px = picture.bytes.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        for (int c = 0; c < 3; ++c)
          px[c] = static_cast<std::uint8_t>((x + y * (c + 1)) / 16 % 128 + random() % kPhotoNoise);
      }
    }
    return *qv::encodeJpeg(picture.view(), qv::ScreenshotSensor::kJpegQuality);
  }();
  return jpeg;
}

// A screenshot request as the sensor builds it; `serial` makes its time stamp, and so its file, its own.
qv::URLRequest realScreenshotRequest(std::size_t serial) {
  const auto settings = qv::Settings::testDefaults();
  const qv::Date taken = qv::wallNow() - static_cast<double>(serial);
  return *qv::URLRequest::make(settings, qv::Endpoint::addScreenShot(qv::AddScreenShotJpeg{
                                             kToken, qv::formatUpload(taken), 1, desktopJpeg()}));
}

// Writes the file's pages out and drops them from the page cache, so that its next read goes to the disk.
void evict(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

std::string smallBody(std::size_t serial) {
  return std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + qv::formatUpload(qv::wallNow()) +
         R"(","Name":"process-)" + std::to_string(serial) + R"("})";
}

qv::URLRequest request(const std::string& path, std::string body) {
  qv::URLRequest r;
  r.url = "https://backend.example/mac/api/" + path;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// Fills folders quickly for the drain: the bytes without the durable write's syncs.
class PlainWriter final : public qv::OutboxFileWriter {
 public:
  Outcome write(const std::filesystem::path& path, std::string_view bytes) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    return ok ? Outcome::success({}) : Outcome::failure("plain write failed");
  }
};

struct Outbox {
  explicit Outbox(const std::string& name, std::shared_ptr<qv::OutboxFileWriter> writer = nullptr)
      : home{name}, log{home.root() / "log"}, folder(home.data() / "Quorvantis") {
    std::filesystem::create_directories(folder);
    store = open(std::move(writer));
  }
  std::shared_ptr<qv::OfflineStore> open(std::shared_ptr<qv::OutboxFileWriter> writer = nullptr) {
    qv::OfflineStore::Dependencies deps;
    deps.folder = [where = folder] { return std::optional<std::filesystem::path>(where); };
    deps.makeKey = [] { return qv::SealingKey{}; };
    deps.writer = std::move(writer);
    deps.logger = log.get();
    deps.token = std::make_shared<qv::Token>();
    deps.window = std::make_shared<qv::test::FakeExamWindow>();
    auto opened = std::make_shared<qv::OfflineStore>(std::move(deps));
    opened->migrateLegacyFiles();  // as at launch
    return opened;
  }
  qv::test::TempHome home;
  qv::test::PrivateLog log;
  std::filesystem::path folder;
  std::shared_ptr<qv::OfflineStore> store;
};

bool plainWriteAndSync(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Each iteration: a plain write+fsync of the body's bytes, then the outbox's save of the request.
void BM_SaveScreenshotBesidePlainWrite(benchmark::State& state) {
  Outbox outbox("qv-outboxbench-save");
  double saving = 0;
  double plain = 0;
  std::uint32_t seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = screenshotBody(seed++);
    for (const auto& entry : std::filesystem::directory_iterator(outbox.folder))
      std::filesystem::remove(entry.path());
    auto plainStart = Clock::now();
    if (!plainWriteAndSync(outbox.folder / "plain.bin", body)) state.SkipWithError("plain write failed");
    plain += secondsSince(plainStart);
    std::filesystem::remove(outbox.folder / "plain.bin");
    auto screenshot = request("addScreenShot", body);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!outbox.store->save(screenshot)) state.SkipWithError("save failed");
    saving += secondsSince(start);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = saving / n * 1e3;
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["ratio"] = saving / plain;
  state.counters["limit"] = 3;
}
BENCHMARK(BM_SaveScreenshotBesidePlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// The durable write alone (temporary file, fsync, rename, folder fsync) of a body's bytes, unsealed: the
// floor under a crash-safe save.
void BM_DurableWriteOnly(benchmark::State& state) {
  qv::test::TempFolder folder("qv-outboxbench-durable");
  const auto path = folder / "durable.qvoff";
  const std::string bytes = screenshotBody(0);
  const auto writer = qv::OutboxFileWriter::durable();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    if (!writer->write(path, bytes).ok()) state.SkipWithError("durable write failed");
  }
}
BENCHMARK(BM_DurableWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stored screenshot read back: chosen, read, opened, decoded, its facts taken; then removed as if
// delivered, so that each iteration reads a file of its own, cold.
void BM_ReadStoredScreenshot(benchmark::State& state) {
  constexpr std::size_t kStored = 40;
  Outbox outbox("qv-outboxbench-read", std::make_shared<PlainWriter>());
  std::size_t requestBytes = 0;
  for (std::size_t i = 0; i < kStored; ++i) {
    const auto screenshot = realScreenshotRequest(i);
    requestBytes = screenshot.body->size();
    if (!outbox.store->save(screenshot)) state.SkipWithError("setup save failed");
  }
  for (const auto& entry : std::filesystem::directory_iterator(outbox.folder)) evict(entry.path());
  std::vector<double> reads;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto claimed = outbox.store->claimBatch(1, {});
    auto loaded = outbox.store->loadBodies(claimed);
    reads.push_back(secondsSince(start));
    if (loaded.size() != 1 || loaded[0].body.size() != requestBytes) state.SkipWithError("read failed");
    if (!claimed.empty()) outbox.store->remove(claimed[0]);
  }
  double total = 0;
  for (const double read : reads) total += read;
  state.counters["request_kb"] = static_cast<double>(requestBytes) / 1024;
  state.counters["read_ms"] = total / static_cast<double>(reads.size()) * 1e3;
  state.counters["max_read_ms"] = *std::max_element(reads.begin(), reads.end()) * 1e3;
  state.counters["limit_ms"] = 2;
}
BENCHMARK(BM_ReadStoredScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// The same right after a launch: the choice reads the file once to learn its facts (it may have expired or
// be unreadable), and its chunk reads it again to send it. Each read stays within the limit.
void BM_ReadStoredScreenshotAfterLaunch(benchmark::State& state) {
  Outbox outbox("qv-outboxbench-relaunch", std::make_shared<PlainWriter>());
  if (!outbox.store->save(realScreenshotRequest(1))) state.SkipWithError("setup failed");
  double reading = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = outbox.open();
    (void)store->count();  // the launch's listing
    state.ResumeTiming();
    const auto start = Clock::now();
    auto claimed = store->claimBatch(1, {});
    auto loaded = store->loadBodies(claimed);
    reading += secondsSince(start);
    if (loaded.size() != 1) state.SkipWithError("read failed");
  }
  state.counters["both_reads_ms"] = reading / static_cast<double>(state.iterations()) * 1e3;
  state.counters["limit_ms_per_read"] = 2;
}
BENCHMARK(BM_ReadStoredScreenshotAfterLaunch)->Unit(benchmark::kMillisecond)->UseRealTime();

// count() and the choice of the oldest 25 once the launch has listed 1,000 files: the files are then moved
// out of the folder, so an answer that still counts 1,000 and still chooses 25 touched no file.
void BM_CountAndChoiceWithoutDisk(benchmark::State& state) {
  constexpr std::size_t kStored = 1000;
  Outbox outbox("qv-outboxbench-count", std::make_shared<PlainWriter>());
  for (std::size_t i = 0; i < kStored; ++i) (void)outbox.store->save(request("addProcess", smallBody(i)));
  outbox.store = outbox.open();
  // The launch's listing, and one round that learns what the files hold; then the files go away.
  for (const auto& package : outbox.store->claimBatch(kStored, {})) outbox.store->release(package);
  const auto away = outbox.home.root() / "moved-away";
  std::filesystem::rename(outbox.folder, away);
  std::filesystem::create_directories(outbox.folder);
  std::size_t counted = 0;
  std::size_t chosen = 0;
  for (auto _ : state) {
    counted = outbox.store->count();
    const auto batch = outbox.store->claimBatch(25, {});
    chosen = batch.size();
    for (const auto& package : batch) outbox.store->release(package);
  }
  state.counters["count"] = static_cast<double>(counted);
  state.counters["chosen"] = static_cast<double>(chosen);
  state.counters["without_disk"] = counted == kStored && chosen == 25 ? 1 : 0;
}
BENCHMARK(BM_CountAndChoiceWithoutDisk)->Unit(benchmark::kMicrosecond);

// Draining N stored requests from a fresh launch (listing included) the way an upload round does: the
// oldest 25 chosen, their bodies read five at a time, each removed as if answered.
void BM_DrainStoredRequests(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  double perFile = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Outbox outbox("qv-outboxbench-drain", std::make_shared<PlainWriter>());
    for (std::size_t i = 0; i < files; ++i) (void)outbox.store->save(request("addProcess", smallBody(i)));
    state.ResumeTiming();
    const auto start = Clock::now();
    auto store = outbox.open();
    std::size_t drained = 0;
    for (;;) {
      const auto batch = store->claimBatch(25, {});
      if (batch.empty()) break;
      for (std::size_t next = 0; next < batch.size(); next += 5) {
        std::vector<qv::OfflinePackage> chunk(
            batch.begin() + static_cast<std::ptrdiff_t>(next),
            batch.begin() + static_cast<std::ptrdiff_t>(std::min(next + 5, batch.size())));
        for (const auto& package : store->loadBodies(std::move(chunk))) {
          store->remove(package);
          ++drained;
        }
      }
    }
    perFile = secondsSince(start) / static_cast<double>(files);
    if (drained != files || store->count() != 0) state.SkipWithError("drain incomplete");
  }
  state.counters["us_per_file"] = perFile * 1e6;
}
BENCHMARK(BM_DrainStoredRequests)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
