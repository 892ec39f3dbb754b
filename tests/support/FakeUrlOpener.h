#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UrlOpener.h"

namespace qv::test {

// Records every address it is asked to open and answers as scripted: the queued answers in order, then
// the default answer.
class FakeUrlOpener final : public platform::UrlOpener {
 public:
  explicit FakeUrlOpener(bool defaultAnswer = true);

  bool open(const std::string& url) override;

  void setDefaultAnswer(bool answer);
  void queueAnswer(bool answer);
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  bool defaultAnswer_;
  std::deque<bool> queued_;
  std::vector<std::string> calls_;
};

}  // namespace qv::test
