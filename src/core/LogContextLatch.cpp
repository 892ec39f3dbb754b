#include "core/LogContextLatch.h"

namespace qv {

LogContextLatch::Hold LogContextLatch::open(LogContextId ctx, LoggerUtil& logger) {
  // The holds share the latch: the shared count is the hold count, and its last release runs the
  // destructor, after every line the other holders wrote.
  return Hold(std::shared_ptr<const LogContextLatch>(new LogContextLatch(ctx, logger)));
}

LogContextLatch::~LogContextLatch() {
  logger_.end(ctx_);
}

}  // namespace qv
