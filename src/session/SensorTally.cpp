#include "session/SensorTally.h"

namespace qv {

SensorTally::SensorTally() = default;

void SensorTally::registerSensor(std::string label, std::string colored, std::string icon) {
  std::lock_guard guard(lock_);
  Entry& entry = entries_[std::move(label)];
  entry.colored = std::move(colored);
  entry.icon = std::move(icon);
}

void SensorTally::recordRun(std::string label) {
  std::lock_guard guard(lock_);
  entries_[std::move(label)].ran += 1;
}

void SensorTally::recordRuns(const std::string& label, std::int64_t count) {
  if (count <= 0) return;
  std::lock_guard guard(lock_);
  entries_[label].ran += count;
}

void SensorTally::watchTicks(const std::shared_ptr<TickSource>& source) {
  std::lock_guard guard(lock_);
  std::erase_if(sources_, [](const auto& weak) { return weak.expired(); });
  sources_.push_back(source);
}

void SensorTally::recordChange(std::string label) {
  std::lock_guard guard(lock_);
  entries_[std::move(label)].changed += 1;
}

std::vector<std::pair<std::string, SensorTally::Entry>> SensorTally::drain() {
  std::vector<std::shared_ptr<TickSource>> live;
  {
    std::lock_guard guard(lock_);
    for (const auto& weak : sources_) {
      if (auto source = weak.lock()) live.push_back(std::move(source));
    }
  }
  // Outside the lock: settling counts into the tally.
  for (const auto& source : live) source->settleTicks();
  std::lock_guard guard(lock_);
  // std::map iterates in ascending label order already.
  std::vector<std::pair<std::string, Entry>> out(entries_.begin(), entries_.end());
  for (auto& [label, entry] : entries_) {
    entry.ran = 0;
    entry.changed = 0;
  }
  return out;
}

}  // namespace qv
