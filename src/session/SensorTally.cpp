#include "session/SensorTally.h"

#include <algorithm>

namespace qv {

SensorTally::SensorTally()
    : q_(SerialQueue::make("dk.quorvantis.sensor.tally")),
      entries_(std::make_shared<std::map<std::string, Entry>>()) {}

SensorTally& SensorTally::shared() {
  static SensorTally* tally = new SensorTally();  // lives until the process ends
  return *tally;
}

void SensorTally::registerSensor(std::string label, std::string colored, std::string icon) {
  q_->async([entries = entries_, label = std::move(label), colored = std::move(colored),
             icon = std::move(icon)]() mutable {
    Entry& entry = (*entries)[label];
    entry.colored = std::move(colored);
    entry.icon = std::move(icon);
  });
}

void SensorTally::recordRun(std::string label) {
  q_->async([entries = entries_, label = std::move(label)] { (*entries)[label].ran += 1; });
}

void SensorTally::recordChange(std::string label) {
  q_->async([entries = entries_, label = std::move(label)] { (*entries)[label].changed += 1; });
}

std::vector<std::pair<std::string, SensorTally::Entry>> SensorTally::drain() {
  return q_->syncResult([this] {
    // std::map iterates in ascending label order already.
    std::vector<std::pair<std::string, Entry>> out(entries_->begin(), entries_->end());
    for (auto& [label, entry] : *entries_) {
      entry.ran = 0;
      entry.changed = 0;
    }
    return out;
  });
}

}  // namespace qv
