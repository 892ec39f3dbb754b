#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "core/http/OutboxSink.h"

namespace qv::test {

// An outbox whose switches a test sets and which keeps what it is asked to store. A save is taken at
// once, on the caller's queue, so a test can read saved() as soon as the send has completed.
class FakeOutboxSink final : public OutboxSink {
 public:
  std::atomic<bool> uploadDisabled{false};
  std::atomic<bool> offlineFilesDisabled{false};
  std::atomic<bool> acceptsSaves{true};

  bool isUploadDisabled() const override { return uploadDisabled; }
  void setOfflineFilesDisabled(bool disabled) override { offlineFilesDisabled = disabled; }
  void setUploadDisabled(bool disabled) override { uploadDisabled = disabled; }
  void saveLater(URLRequest request, std::function<void(bool stored)> done) override;

  // Every request passed to saveLater(), accepted or not, with the window's verdict it carried.
  std::vector<URLRequest> saved() const;

 private:
  mutable std::mutex mutex_;  // guards saved_
  std::vector<URLRequest> saved_;
};

}  // namespace qv::test
