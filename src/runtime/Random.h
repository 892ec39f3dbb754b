#pragma once

#include <cstdint>

namespace qv {

// Injectable source of randomness (start delays, heartbeat spacing). Thread-safe.
class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [lo, hi]; lo when hi <= lo.
  virtual std::int64_t uniformInt(std::int64_t lo, std::int64_t hi) = 0;
  // Uniform in [lo, hi); lo when hi <= lo.
  virtual double uniform(double lo, double hi) = 0;
};

// The current runtime's random source.
Random& random();

}  // namespace qv
