#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "core/http/OutboxSink.h"

namespace qv::test {

// An outbox whose switches a test sets and which keeps what it is asked to store.
class FakeOutboxSink final : public OutboxSink {
 public:
  std::atomic<bool> uploadDisabled{false};
  std::atomic<bool> offlineFilesDisabled{false};
  std::atomic<bool> windowAllows{true};
  std::atomic<bool> acceptsSaves{true};

  bool isUploadDisabled() const override { return uploadDisabled; }
  void setOfflineFilesDisabled(bool disabled) override { offlineFilesDisabled = disabled; }
  void setUploadDisabled(bool disabled) override { uploadDisabled = disabled; }
  bool isAllowedByExamWindow(const URLRequest&) const override { return windowAllows; }
  bool save(const URLRequest& request) override;

  // Every request passed to save(), accepted or not.
  std::vector<URLRequest> saved() const;

 private:
  mutable std::mutex mutex_;  // guards saved_
  std::vector<URLRequest> saved_;
};

}  // namespace qv::test
