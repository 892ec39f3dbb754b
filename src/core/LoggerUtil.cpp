#include "core/LoggerUtil.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/Formats.h"
#include "core/MasterClock.h"
#include "core/StorageFolder.h"
#include "core/Utf8.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"

namespace qv {

namespace {

// A file URL's text form: "file://" and the absolute path, with bytes outside a path's safe set
// percent-encoded.
std::string fileURLText(const std::filesystem::path& path) {
  static constexpr std::string_view kSafe = "-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path.string()) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kSafe.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int openTruncated(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void closeStream(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `bytes`, continuing after partial writes; gives up on the first write that reports
// nothing written or a failure.
void writeAll(int fd, std::string_view bytes) {
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return;
    done += static_cast<std::size_t>(n);
  }
}

// Milliseconds since the start of the UTC day, from whole milliseconds, earlier side.
std::int64_t utcMillisOfDay(Date date) {
  constexpr std::int64_t kDay = 86400000;
  const auto millis = static_cast<std::int64_t>(std::floor(std::round(date.unixTime() * 1e6) / 1000.0));
  return ((millis % kDay) + kDay) % kDay;
}

// The zone offset that turns `date` into the wall time `consoleTime` ("HH:mm:ss:SSS").
std::optional<int> zoneOffsetSeconds(Date date, const std::string& consoleTime) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(consoleTime.c_str(), "%d:%d:%d:%d", &h, &m, &s, &ms) != 4) return std::nullopt;
  const std::int64_t local = ((h * 60 + m) * 60 + s) * 1000 + ms;
  std::int64_t offset = (local - utcMillisOfDay(date)) / 1000;
  if (offset > 14 * 3600) offset -= 86400;
  if (offset <= -12 * 3600) offset += 86400;
  return static_cast<int>(offset);
}

std::string formatWithOffset(Date date, int offsetSeconds) {
  constexpr std::int64_t kDay = 86400000;
  const std::int64_t t = ((utcMillisOfDay(date) + offsetSeconds * 1000LL) % kDay + kDay) % kDay;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d:%03d", static_cast<int>(t / 3600000),
                static_cast<int>(t / 60000 % 60), static_cast<int>(t / 1000 % 60),
                static_cast<int>(t % 1000));
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// LogContextId

LogContextId LogContextId::random() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  LogContextId id;
  for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
    std::uint64_t v = engine();
    for (std::size_t k = 0; k < 8; ++k) {
      id.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string LogContextId::uuidString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// The writer queue: one thread of its own, independent of the runtime, because the process log
// outlives every runtime a test installs and is written to while the process exits.

struct LoggerUtil::Writer {
  using Job = std::function<void()>;

  Writer() : thread([this] { run(); }) {}

  ~Writer() {
    {
      std::lock_guard guard(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }

  void async(Job job) {
    if (exiting.load(std::memory_order_acquire)) {
      sync(job);
      return;
    }
    bool notify;
    {
      std::lock_guard guard(mutex);
      jobs.push_back(std::move(job));
      notify = sleeping;
    }
    if (notify) wake.notify_one();
  }

  void sync(const Job& job) {
    if (std::this_thread::get_id() == thread.get_id()) {
      runGuarded(job);  // a job on the queue must never wait for the queue
      return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard guard(mutex);
      jobs.emplace_back([&] {
        runGuarded(job);
        done.set_value();
      });
    }
    wake.notify_one();
    finished.wait();
  }

  // Runs `prepare` on the queue after everything queued so far; from then on every write waits until it
  // is on file: the process is ending.
  void enterExitMode(const Job& prepare) {
    sync(prepare);
    exiting.store(true, std::memory_order_release);
  }

  // A log entry must never take the process down.
  static void runGuarded(const Job& job) {
    try {
      job();
    } catch (...) {
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "qv.log.writer");
    std::deque<Job> batch;
    std::unique_lock lock(mutex);
    for (;;) {
      while (jobs.empty() && !stopping) {
        sleeping = true;
        wake.wait(lock);
        sleeping = false;
      }
      if (jobs.empty()) return;  // stopping, and everything queued is done
      batch.swap(jobs);
      lock.unlock();
      for (auto& job : batch) runGuarded(job);
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;   // guarded by mutex
  bool sleeping = false;  // guarded by mutex
  bool stopping = false;  // guarded by mutex
  std::atomic<bool> exiting{false};
  std::thread thread;  // last: starts once the fields above exist
};

// ---------------------------------------------------------------------------------------------------
// LoggerUtil

LoggerUtil& LoggerUtil::shared() {
  static LoggerUtil* const instance = [] {
    auto defaults = DefaultsSuite::make("quorvantis");
    if (!defaults) {
      std::fputs("Fatal error: UserDefaults(suiteName) returned nil for 'quorvantis'\n", stderr);
      std::abort();
    }
    // Never destroyed: destructors that run at exit still log.
    auto* logger = new LoggerUtil(storageURL(), std::make_shared<MasterClock>(std::move(defaults)));
    std::atexit([] { shared().prepareForExit(); });
    return logger;
  }();
  return *instance;
}

LoggerUtil& log() {
  return LoggerUtil::shared();
}

LoggerUtil::LoggerUtil(std::optional<std::filesystem::path> folder, std::shared_ptr<MasterClock> clock)
    : writer_(std::make_unique<Writer>()), folder_(std::move(folder)), clock_(std::move(clock)) {
  clearOldLogs();
  openStreams();
  if (fileURL_) {
    // The first entry goes straight to the files, without a leading newline.
    writeToStreams(timeText() + " 👋 Start of log " + fileURLText(*fileURL_));
  }
}

LoggerUtil::~LoggerUtil() {
  writer_.reset();  // runs what is queued, then stops
  closeStream(mainStream_);
  closeStream(scratchStream_);
}

void LoggerUtil::enqueue(std::function<void()> task) {
  writer_->async(std::move(task));
}

void LoggerUtil::flush() {
  writer_->sync([] {});
}

void LoggerUtil::write(std::string message, LogLevel level, int /*indent*/) {
  if (level == LogLevel::debug) return;
  enqueue([this, message = std::move(message), level] {
    std::string entry = "\n" + timeText();
    entry += ' ';
    entry += icon(level);
    entry += ' ';
    entry += message;
    writeToStreams(std::move(entry));
  });
}

void LoggerUtil::write(std::string message, LogLevel level, int indent, std::optional<LogContextId> context,
                       std::string_view /*label*/) {
  if (level == LogLevel::debug) return;  // like a plain line: debug never reaches the files
  enqueue([this, message = std::move(message), level, indent, context]() mutable {
    writeContextLine(std::move(message), level, indent, context);
  });
}

LogContextId LoggerUtil::start(std::string label, std::string icon) {
  const LogContextId id = LogContextId::random();
  enqueue([this, id, label = std::move(label), icon = std::move(icon)] { openBlock(id, label, icon); });
  return id;
}

void LoggerUtil::end(LogContextId context) {
  enqueue([this, context] { closeBlock(context); });
}

std::string LoggerUtil::getAndResetChunk() {
  std::string text;
  writer_->sync([&] { text = handOver(); });
  return text;
}

bool LoggerUtil::uploadEnabled() {
  bool enabled = false;
  writer_->sync([&] { enabled = uploadEnabled_; });
  return enabled;
}

void LoggerUtil::setUploadEnabled(bool enabled) {
  writer_->sync([&] { uploadEnabled_ = enabled; });
}

// --- on the writer queue ---------------------------------------------------------------------------

void LoggerUtil::prepareForExit() {
  writer_->enterExitMode([this] {
    const Date now = clock_->now();
    exitZoneOffset_ = zoneOffsetSeconds(now, formatConsoleTime(now));
  });
}

std::string LoggerUtil::timeText() const {
  return formatTime(clock_->now());
}

std::string LoggerUtil::formatTime(Date date) const {
  // Once the process is exiting, the time-zone data may already be gone: keep the last known offset.
  if (exitZoneOffset_) return formatWithOffset(date, *exitZoneOffset_);
  return formatConsoleTime(date);
}

void LoggerUtil::clearOldLogs() {
  if (!folder_) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder_, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".log") continue;
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    std::error_code removeError;
    std::filesystem::remove(path, removeError);
  }
}

void LoggerUtil::openStreams() {
  if (!folder_) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder_, ec);
  const auto path = *folder_ / ("quorvantis-" + formatLogNameTimestamp(wallNow()) + ".log");
  mainStream_ = openTruncated(path);
  if (mainStream_ >= 0) fileURL_ = path;
  openScratchStream();
}

void LoggerUtil::openScratchStream() {
  if (!folder_) return;
  scratchURL_ = *folder_ / kScratchFileName;
  scratchStream_ = openTruncated(*scratchURL_);
}

void LoggerUtil::writeToStreams(std::string text) {
  text += '\n';
  const std::string bytes = utf8::sanitized(text);
  writeAll(mainStream_, bytes);
  writeAll(scratchStream_, bytes);
}

void LoggerUtil::writeContextLine(std::string message, LogLevel level, int indent,
                                  std::optional<LogContextId> context) {
  std::string line = timeText();
  if (indent > 0) line.append(static_cast<std::size_t>(indent), '\t');
  line += icon(level);
  line += ' ';
  line += message;
  if (context) {
    if (auto it = buffers_.find(*context); it != buffers_.end()) {
      it->second.lines.push_back(std::move(line));
      return;
    }
  }
  writeToStreams("\n" + line);
}

void LoggerUtil::openBlock(LogContextId id, const std::string& label, const std::string& icon) {
  const Date now = clock_->now();
  std::string header = formatTime(now);
  header += ' ';
  header += icon;
  header += ' ';
  header += label;
  header += " @";
  header += id.uuidString().substr(0, 8);
  buffers_[id] = ContextBuf{now, {std::move(header)}};
}

void LoggerUtil::closeBlock(LogContextId id) {
  const auto it = buffers_.find(id);
  if (it == buffers_.end()) return;
  ContextBuf block = std::move(it->second);
  buffers_.erase(it);
  if (block.lines.size() < 2) return;  // a run that logged nothing leaves no trace
  const double elapsed = clock_->now().timeIntervalSince(block.start) * 1000.0;
  block.lines.front() += " done in " + std::to_string(static_cast<long long>(elapsed)) + "ms";
  std::string entry;
  for (const auto& line : block.lines) {
    entry += '\n';
    entry += line;
  }
  writeToStreams(std::move(entry));
}

std::string LoggerUtil::handOver() {
  closeStream(scratchStream_);
  std::string text;
  if (scratchURL_) {
    std::ifstream in(*scratchURL_, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      if (!in.bad()) text = utf8::sanitized(content.str());
    }
    std::error_code ec;
    std::filesystem::remove(*scratchURL_, ec);
  }
  openScratchStream();
  return uploadEnabled_ ? text : std::string();
}

}  // namespace qv
