#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The session token of the signed-in student: empty until a sign-in or a session resume sets it.
// Written rarely, read from many threads without waiting.
class Token {
 public:
  Token();
  std::string value() const;
  void setValue(std::string value);
  bool isValid() const;

  // A UUID in standard text form: 8-4-4-4-12 hexadecimal digits, either case, nothing around it.
  static bool isValidText(std::string_view text);

 private:
  // Every value ever set stays alive (a handful per run), so readers copy without a lock.
  std::atomic<const std::string*> current_;
  std::mutex writeMutex_;  // guards kept_
  std::vector<std::unique_ptr<const std::string>> kept_;
};

}  // namespace qv
