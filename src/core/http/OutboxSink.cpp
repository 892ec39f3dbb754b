#include "core/http/OutboxSink.h"

#include <mutex>

namespace qv {
namespace {

class NoOutbox final : public OutboxSink {
 public:
  bool isUploadDisabled() const override { return false; }
  void setOfflineFilesDisabled(bool) override {}
  void setUploadDisabled(bool) override {}
  bool isAllowedByExamWindow(const URLRequest&) const override { return true; }
  bool save(const URLRequest&) override { return false; }
};

std::shared_ptr<OutboxSink>& slot() {
  static std::shared_ptr<OutboxSink> outbox = std::make_shared<NoOutbox>();
  return outbox;
}

std::mutex& slotMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::shared_ptr<OutboxSink> OutboxSink::installed() {
  std::lock_guard lock(slotMutex());
  return slot();
}

void OutboxSink::install(std::shared_ptr<OutboxSink> outbox) {
  std::lock_guard lock(slotMutex());
  slot() = outbox ? std::move(outbox) : std::make_shared<NoOutbox>();
}

}  // namespace qv
