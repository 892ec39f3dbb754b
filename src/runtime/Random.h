#pragma once

#include <cstdint>
#include <mutex>
#include <random>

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

// A 64-bit Mersenne Twister behind a lock: seeded from the system for the real runtime, from a fixed
// number in tests.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed);
  // Seeded from std::random_device.
  static std::uint64_t systemSeed();

  std::int64_t uniformInt(std::int64_t lo, std::int64_t hi) override;
  double uniform(double lo, double hi) override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;  // guarded by mutex_
};

// The current runtime's random source.
Random& random();

}  // namespace qv
