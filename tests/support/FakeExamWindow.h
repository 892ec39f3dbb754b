#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "session/ExamWindow.h"

namespace qv::test {

// An exam window a test sets by hand; it admits every time until set.
class FakeExamWindow final : public ExamWindow {
 public:
  bool admits(Date date) const override {
    std::lock_guard guard(lock_);
    return !inside_ || inside_(date);
  }
  void set(std::function<bool(Date)> inside) {
    std::lock_guard guard(lock_);
    inside_ = std::move(inside);
  }

 private:
  mutable std::mutex lock_;
  std::function<bool(Date)> inside_;
};

}  // namespace qv::test
