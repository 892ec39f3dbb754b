#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/SerialQueue.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeScreenLockState.h"
#include "support/TestHome.h"

namespace qv::test {

// Runs `f` on the main queue and hands back its result.
template <class F>
auto onMain(F f) {
  return mainQueue()->syncResult(f);
}

// The lines of a private log that contain `text`.
inline std::vector<std::string> linesWith(PrivateLog& log, const std::string& text) {
  std::stringstream all(log.text());
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(all, line)) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// What an asynchronous yes/no/unknown answer delivered, and how often.
template <class T>
struct Collected {
  std::mutex mutex;
  std::vector<T> answers;  // guarded by mutex

  void add(T value) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(value));
  }
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

}  // namespace qv::test
