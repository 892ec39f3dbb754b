#pragma once

#include <memory>

#include "core/LoggerUtil.h"

namespace qv {

// Keeps a log block open while a sensor run and the uploads it started are still working. The run and
// each upload own a `Hold` on the latch; the block closes, exactly once, when the last hold ends (on
// whatever thread that is). Holds are move-only, so no exit path can count one twice or forget one.
class LogContextLatch {
 public:
  class Hold {
   public:
    Hold() = default;  // holds nothing
    Hold(Hold&&) noexcept = default;
    // Ends the hold this one had before.
    Hold& operator=(Hold&&) noexcept = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() = default;

    // A further hold on the same block, e.g. for an upload the run hands over (none: none).
    Hold acquire() const { return Hold(latch_); }
    // Ends this hold now rather than at destruction; a second call does nothing.
    void reset() noexcept { latch_.reset(); }

    explicit operator bool() const { return latch_ != nullptr; }
    const LogContextLatch* operator->() const { return latch_.get(); }

   private:
    friend class LogContextLatch;
    explicit Hold(std::shared_ptr<const LogContextLatch> latch) : latch_(std::move(latch)) {}

    std::shared_ptr<const LogContextLatch> latch_;
  };

  // Takes the first hold on `ctx`'s block, which `logger` owns.
  static Hold open(LogContextId ctx, LoggerUtil& logger);

  LogContextLatch(const LogContextLatch&) = delete;
  LogContextLatch& operator=(const LogContextLatch&) = delete;
  // The last hold is gone: closes the block.
  ~LogContextLatch();

  LogContextId ctx() const { return ctx_; }

 private:
  LogContextLatch(LogContextId ctx, LoggerUtil& logger) : ctx_(ctx), logger_(logger) {}

  const LogContextId ctx_;
  LoggerUtil& logger_;
};

}  // namespace qv
