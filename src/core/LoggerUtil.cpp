#include "core/LoggerUtil.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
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
#include "core/Utf8.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"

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

  Writer() : thread([this] { run(); }), id(thread.get_id()) {}

  ~Writer() { stop(); }

  // Runs what is queued, then ends the thread.
  void stop() {
    {
      std::lock_guard guard(mutex);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }

  void async(Job job) {
    if (exiting.load(std::memory_order_acquire)) {
      sync(job);
      return;
    }
    // Woken under the lock: once it is released, the owner may end the writer and destroy `wake`.
    std::lock_guard guard(mutex);
    jobs.push_back(std::move(job));
    if (sleeping) wake.notify_one();
  }

  void sync(const Job& job) {
    if (isCurrent()) {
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
      wake.notify_one();
    }
    finished.wait();
  }

  // Waits for everything queued so far; from then on every write waits until it is on file: the process
  // is ending.
  void enterExitMode() {
    sync([] {});
    exiting.store(true, std::memory_order_release);
  }

  bool isCurrent() const { return std::this_thread::get_id() == id; }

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
  std::thread thread;        // starts once the fields above exist
  const std::thread::id id;  // the thread's, kept: join() clears the thread's own
};

// ---------------------------------------------------------------------------------------------------
// LoggerUtil

LoggerUtil::LoggerUtil(std::optional<std::filesystem::path> folder, std::shared_ptr<MasterClock> clock)
    : writer_(std::make_unique<Writer>()), folder_(std::move(folder)), clock_(std::move(clock)) {
  // Before anything else is queued, so the first entry is first in the files.
  writer_->sync([this] {
    // Taken now even without files: the zone data behind the times is then made before any exit hook
    // registered after the log, and outlives static destruction.
    const std::string now = timeText();
    clearOldLogs();
    openStreams();
    if (fileURL_) {
      // The first entry has no leading newline.
      writeToStreams(now + " 👋 Start of log " + fileURLText(*fileURL_));
    }
  });
}

LoggerUtil::~LoggerUtil() {
  writer_->stop();  // runs what is queued while the writer can still be asked who it is
  writer_.reset();
  closeStream(mainStream_);
  closeStream(scratchStream_);
}

void LoggerUtil::enqueue(std::function<void()> task) {
  writer_->async(std::move(task));
}

void LoggerUtil::flush() {
  writer_->sync([] {});
}

std::function<void(std::string_view)> LoggerUtil::warningReporter() {
  return [this](std::string_view message) { write(std::string(message), LogLevel::warning); };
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
  if (!context) {
    enqueue([this, message = std::move(message), level, indent]() mutable {
      writeContextLine(std::move(message), level, indent, std::nullopt);
    });
    return;
  }
  std::lock_guard guard(pendingLock_);
  std::optional<PendingBlock> opening;
  if (auto it = pending_.find(*context); it != pending_.end()) {
    opening = std::move(it->second);
    pending_.erase(it);
  }
  enqueue(
      [this, message = std::move(message), level, indent, context, opening = std::move(opening)]() mutable {
        if (opening) openBlock(*context, *opening);
        writeContextLine(std::move(message), level, indent, context);
      });
}

LogContextId LoggerUtil::start(std::string label, std::string icon) {
  const LogContextId id = LogContextId::random();
  PendingBlock block{clock_->now(), std::move(label), std::move(icon)};
  std::lock_guard guard(pendingLock_);
  pending_.emplace(id, std::move(block));
  return id;
}

void LoggerUtil::end(LogContextId context) {
  std::lock_guard guard(pendingLock_);
  if (pending_.erase(context) > 0) return;  // it never held a line: nothing to write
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
  // Needs nothing but the writer itself: the zone data behind the times outlives static destruction.
  writer_->enterExitMode();
}

void LoggerUtil::checkOnWriter() const {
  QV_CHECK(writer_->isCurrent(), "LoggerUtil: writer-only member called off the writer thread");
}

std::string LoggerUtil::timeText() const {
  checkOnWriter();
  return formatConsoleTime(clock_->now());
}

void LoggerUtil::clearOldLogs() {
  checkOnWriter();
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
  checkOnWriter();
  if (!folder_) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder_, ec);
  const auto path = *folder_ / ("quorvantis-" + formatLogNameTimestamp(wallNow()) + ".log");
  mainStream_ = openTruncated(path);
  if (mainStream_ >= 0) fileURL_ = path;
  openScratchStream();
}

void LoggerUtil::openScratchStream() {
  checkOnWriter();
  if (!folder_) return;
  scratchURL_ = *folder_ / kScratchFileName;
  scratchStream_ = openTruncated(*scratchURL_);
}

void LoggerUtil::writeToStreams(std::string text) {
  checkOnWriter();
  text += '\n';
  const std::string bytes = utf8::sanitized(text);
  writeAll(mainStream_, bytes);
  writeAll(scratchStream_, bytes);
}

void LoggerUtil::writeContextLine(std::string message, LogLevel level, int indent,
                                  std::optional<LogContextId> context) {
  checkOnWriter();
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

void LoggerUtil::openBlock(LogContextId id, const PendingBlock& block) {
  checkOnWriter();
  std::string header = formatConsoleTime(block.start);
  header += ' ';
  header += block.icon;
  header += ' ';
  header += block.label;
  header += " @";
  header += id.uuidString().substr(0, 8);
  buffers_[id] = ContextBuf{block.start, {std::move(header)}};
}

void LoggerUtil::closeBlock(LogContextId id) {
  checkOnWriter();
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
  checkOnWriter();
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
