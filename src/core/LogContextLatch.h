#pragma once

#include <mutex>

#include "core/LoggerUtil.h"

namespace qv {

// Keeps a log block open while a sensor run and the uploads it started are still working. The count
// starts at 1 for the run itself; retain() before each asynchronous upload, release() when the upload
// (and finally the run) is done. The release that takes the count to 0 closes the block.
// Any thread may call retain() and release().
class LogContextLatch {
 public:
  // `logger` owns the block; by default the process log.
  explicit LogContextLatch(LogContextId ctx, LoggerUtil& logger = log());

  LogContextLatch(const LogContextLatch&) = delete;
  LogContextLatch& operator=(const LogContextLatch&) = delete;

  void retain();
  // True when this release took the count from 1 to 0; the block is then already closed, and a
  // caller's own end() of it does nothing.
  bool release();

  LogContextId ctx() const { return ctx_; }

 private:
  const LogContextId ctx_;
  LoggerUtil& logger_;
  std::mutex mutex_;
  long count_ = 1;  // guarded by mutex_
};

}  // namespace qv
