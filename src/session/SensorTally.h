#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// Per sensor label: how often the sensor ran and how often it reported a change since the last drain.
// Kept in memory only. Counting takes a short lock on the caller's thread: no queue to wake.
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

  void registerSensor(std::string label, std::string colored, std::string icon);
  void recordRun(std::string label);
  void recordChange(std::string label);
  // The counts as they stood, sorted by label; every counter starts again at 0.
  std::vector<std::pair<std::string, Entry>> drain();

 private:
  std::mutex lock_;
  std::map<std::string, Entry> entries_;  // guarded by lock_
};

}  // namespace qv
