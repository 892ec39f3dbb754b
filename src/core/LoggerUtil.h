#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/LogLevel.h"
#include "runtime/Date.h"

namespace qv {

class MasterClock;

// Identifier of a log block: a random (version 4) UUID.
struct LogContextId {
  std::array<std::uint8_t, 16> bytes{};

  static LogContextId random();
  // Standard upper-case text form, 8-4-4-4-12.
  std::string uuidString() const;

  auto operator<=>(const LogContextId&) const = default;
};

// The program's one log, written only to files in the storage folder: the run's own log file
// ("quorvantis-yyyyMMdd-HHmmss.log", kept for the whole run) and the scratch file
// ("quorvantis-scratch.log", drained by getAndResetChunk()). Every file operation, and every formatting of
// time, runs on the logger's own writer queue; callers only queue and return. A block costs the writer
// nothing until its first line: start() only notes it (and its time) on the caller's thread.
//
// main makes the program's instance, never destroys it (destructors that run at exit still log) and passes
// it to whoever writes; tests make their own.
class LoggerUtil {
 public:
  // A logger on `folder` (none: no files, every entry dropped) with `clock` for its times. Deletes the
  // ".log" files in the folder, then opens a new log file and scratch file. Tests make one per test.
  LoggerUtil(std::optional<std::filesystem::path> folder, std::shared_ptr<MasterClock> clock);
  // Writes everything queued, then closes the files.
  ~LoggerUtil();

  LoggerUtil(const LoggerUtil&) = delete;
  LoggerUtil& operator=(const LoggerUtil&) = delete;

  // A plain line; `indent` has no effect here. A `debug` line is dropped at once.
  void write(std::string message, LogLevel level = LogLevel::info, int indent = 0);
  // A line for block `context`: held in the block while it is open, otherwise written at once.
  // `label` is not part of the line.
  void write(std::string message, LogLevel level, int indent, std::optional<LogContextId> context,
             std::string_view label = {});

  // Opens a block whose header is the time, `icon`, `label` and " @" with the identifier's first 8
  // characters. Nothing is written until end().
  LogContextId start(std::string label, std::string icon);
  // Closes a block and writes it in one piece, unless it holds only its header. Closing a block that
  // is not open does nothing.
  void end(LogContextId context);

  // Waits for the writer queue. Returns what went into the scratch file since the last hand-over when
  // uploads are on, else the empty text; the scratch file starts over empty either way. Not to be called
  // from the writer queue.
  std::string getAndResetChunk();

  bool uploadEnabled();
  // Waits for the writer queue.
  void setUploadEnabled(bool enabled);

  // The run's log file; none when it could not be opened. Never changes after construction.
  const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }

  // Waits until everything queued so far has been written.
  void flush();
  // Writes what is queued; from then on every write waits until it is on file. For an exit hook: the
  // process is ending.
  void prepareForExit();
  // Reports a defaults suite's failed write as a warning line; for a logger that outlives the suite.
  std::function<void(std::string_view)> warningReporter();

  static constexpr std::string_view kQueueLabel = "dk.quorvantis.log.writer";
  static constexpr std::string_view kScratchFileName = "quorvantis-scratch.log";

  struct Writer;

 private:
  friend struct LoggerUtilTestAccess;  // tests reach a writer-only member from the wrong thread

  struct ContextBuf {
    Date start;
    std::vector<std::string> lines;  // header first
  };
  // A block that has no line yet: not known to the writer.
  struct PendingBlock {
    Date start;
    std::string label;
    std::string icon;
  };

  void enqueue(std::function<void()> task);
  // The rest run on the writer queue only; each checks that first.
  void checkOnWriter() const;
  std::string timeText() const;
  void clearOldLogs();
  void openStreams();
  void openScratchStream();
  void writeToStreams(std::string text);
  void writeContextLine(std::string message, LogLevel level, int indent, std::optional<LogContextId> context);
  void openBlock(LogContextId id, const PendingBlock& block);
  void closeBlock(LogContextId id);
  std::string handOver();

  std::unique_ptr<Writer> writer_;  // the writer queue
  // Held while a block line or a close is queued, so that the first line of a block always opens it.
  std::mutex pendingLock_;
  std::map<LogContextId, PendingBlock> pending_;  // guarded by pendingLock_
  const std::optional<std::filesystem::path> folder_;
  const std::shared_ptr<MasterClock> clock_;
  std::optional<std::filesystem::path> fileURL_;  // set in the constructor only
  // Used only on the writer queue.
  int mainStream_ = -1;
  int scratchStream_ = -1;
  std::optional<std::filesystem::path> scratchURL_;
  std::map<LogContextId, ContextBuf> buffers_;
  bool uploadEnabled_ = false;
};

}  // namespace qv
