#include "support/FakeUrlOpener.h"

namespace qv::test {

FakeUrlOpener::FakeUrlOpener(bool defaultAnswer) : defaultAnswer_(defaultAnswer) {}

bool FakeUrlOpener::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back(url);
  if (queued_.empty()) return defaultAnswer_;
  const bool answer = queued_.front();
  queued_.pop_front();
  return answer;
}

void FakeUrlOpener::setDefaultAnswer(bool answer) {
  std::lock_guard lock(mutex_);
  defaultAnswer_ = answer;
}

void FakeUrlOpener::queueAnswer(bool answer) {
  std::lock_guard lock(mutex_);
  queued_.push_back(answer);
}

std::vector<std::string> FakeUrlOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace qv::test
