#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/SerialQueue.h"

namespace qv {

// Per sensor label: how often the sensor ran and how often it reported a change since the last drain.
// Kept in memory only. Counting never waits; drain() waits for everything submitted before it.
class SensorTally {
 public:
  struct Entry {
    std::int64_t ran = 0;
    std::int64_t changed = 0;
    std::string colored;              // the sensor's coloured label
    std::string icon = "\U0001F440";  // eyes until a registration names the sensor's own

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  SensorTally();
  // The process-wide tally that every sensor counts in.
  static SensorTally& shared();

  void registerSensor(std::string label, std::string colored, std::string icon);
  void recordRun(std::string label);
  void recordChange(std::string label);
  // The counts as they stood, sorted by label; every counter starts again at 0. Must not be called
  // from the tally's own queue.
  std::vector<std::pair<std::string, Entry>> drain();

 private:
  std::shared_ptr<SerialQueue> q_;
  // Touched only on q_.
  std::shared_ptr<std::map<std::string, Entry>> entries_;
};

}  // namespace qv
