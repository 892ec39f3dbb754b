#include "support/FakeOutboxSink.h"

namespace qv::test {

void FakeOutboxSink::saveLater(URLRequest request, std::function<void(bool stored)> done) {
  {
    std::lock_guard lock(mutex_);
    saved_.push_back(std::move(request));
  }
  if (done) done(acceptsSaves);
}

std::vector<URLRequest> FakeOutboxSink::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

}  // namespace qv::test
