#include "runtime/Random.h"

namespace qv {

SeededRandom::SeededRandom(std::uint64_t seed) : engine_(seed) {}

std::uint64_t SeededRandom::systemSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::int64_t SeededRandom::uniformInt(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  std::lock_guard lock(mutex_);
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(engine_);
}

double SeededRandom::uniform(double lo, double hi) {
  if (!(hi > lo)) return lo;
  std::lock_guard lock(mutex_);
  const double value = std::uniform_real_distribution<double>(lo, hi)(engine_);
  return value < hi ? value : lo;  // the distribution may round up to hi
}

}  // namespace qv
