#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// A closed range of seconds, both ends included.
struct SecondsRange {
  double lower = 0;
  double upper = 0;
  friend bool operator==(const SecondsRange&, const SecondsRange&) = default;
};

// The tuning values that the container hands to one sensor. Each has one type, so a value can never be
// stored as one type and read as another; an absent field means the sensor's own default.
struct SensorMisc {
  // "processIgnoreMac": names of processes the process sensor leaves out.
  std::optional<std::vector<std::string>> processIgnoreMac;
  // "threshold": the screenshot sensor's change percentage.
  std::optional<double> threshold;
  // "minGap" and "sendDelay": the clipboard policy's spacing and hold after the start, in seconds.
  std::optional<double> minGap;
  std::optional<double> sendDelay;
  // "heartbeatRange": spacing of the heartbeat and exam-information calls.
  std::optional<SecondsRange> heartbeatRange;
};

}  // namespace qv
