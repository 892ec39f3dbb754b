#include "core/LogContextLatch.h"

namespace qv {

LogContextLatch::LogContextLatch(LogContextId ctx, LoggerUtil& logger) : ctx_(ctx), logger_(logger) {}

void LogContextLatch::retain() {
  std::lock_guard guard(mutex_);
  ++count_;
}

bool LogContextLatch::release() {
  bool closes;
  {
    std::lock_guard guard(mutex_);
    closes = --count_ == 0;
  }
  // Only the step from 1 to 0 closes; further releases below 0 change nothing.
  if (closes) logger_.end(ctx_);
  return closes;
}

}  // namespace qv
