#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

  // Counts the ticks of a sensor that sleeps through those it has no use for; asked before every drain
  // to count the ticks that have passed since it last counted.
  class TickSource {
   public:
    virtual ~TickSource() = default;
    virtual void settleTicks() = 0;
  };

  SensorTally();

  void registerSensor(std::string label, std::string colored, std::string icon);
  void recordRun(std::string label);
  void recordRuns(const std::string& label, std::int64_t count);
  void recordChange(std::string label);
  // Held weakly: a source that is gone is forgotten.
  void watchTicks(const std::shared_ptr<TickSource>& source);
  // Settles every tick source, then returns the counts as they stood, sorted by label; every counter
  // starts again at 0. Never call it from a tick source.
  std::vector<std::pair<std::string, Entry>> drain();

 private:
  std::mutex lock_;
  std::map<std::string, Entry> entries_;            // guarded by lock_
  std::vector<std::weak_ptr<TickSource>> sources_;  // guarded by lock_
};

}  // namespace qv
