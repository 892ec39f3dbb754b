#pragma once

#include <string>

namespace qv {

// What the sensor container needs of a sensor.
class Sensor {
 public:
  virtual ~Sensor() = default;
  virtual const std::string& label() const = 0;
  // Arms the sensor's timer.
  virtual void start() = 0;
  // Disarms it; does not wait for a tick that is already running.
  virtual void stop() = 0;
};

}  // namespace qv
