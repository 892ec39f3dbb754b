#include "support/FakeOutboxSink.h"

namespace qv::test {

bool FakeOutboxSink::save(const URLRequest& request) {
  std::lock_guard lock(mutex_);
  saved_.push_back(request);
  return acceptsSaves;
}

std::vector<URLRequest> FakeOutboxSink::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

}  // namespace qv::test
