#include "support/FakeBrowserAddressReader.h"

#include <utility>

namespace qv::test {

platform::BrowserAddress FakeBrowserAddressReader::read(const platform::RunningApplication& browser,
                                                        platform::BrowserPage page) {
  std::lock_guard lock(mutex_);
  reads_.push_back(Read{browser.pid, browser.bundleID.value_or(""), page});
  lastBrowser_ = browser;
  if (scripted_.empty()) return standing_;
  auto answer = std::move(scripted_.front());
  scripted_.pop_front();
  return answer;
}

void FakeBrowserAddressReader::script(std::vector<platform::BrowserAddress> answers) {
  std::lock_guard lock(mutex_);
  scripted_.assign(answers.begin(), answers.end());
}

void FakeBrowserAddressReader::setStanding(platform::BrowserAddress answer) {
  std::lock_guard lock(mutex_);
  standing_ = std::move(answer);
}

platform::RunningApplication FakeBrowserAddressReader::lastBrowser() const {
  std::lock_guard lock(mutex_);
  return lastBrowser_;
}

std::vector<FakeBrowserAddressReader::Read> FakeBrowserAddressReader::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void FakeBrowserAddressReader::clearReads() {
  std::lock_guard lock(mutex_);
  reads_.clear();
}

}  // namespace qv::test
