#pragma once

#include <cstdint>

namespace qv {

// One started request of an HTTP session.
class DataTask {
 public:
  explicit DataTask(std::uint64_t identifier) : identifier_(identifier) {}
  // Unique within its session.
  std::uint64_t identifier() const { return identifier_; }

 private:
  std::uint64_t identifier_;
};

}  // namespace qv
