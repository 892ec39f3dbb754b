#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "runtime/SerialQueue.h"

namespace qv::platform {

// The kind of a network interface that a path uses.
enum class InterfaceType { wifi, wired, loopback, other };

// One report of the network path.
struct PathStatus {
  // True when the machine can reach the network: an interface that is up and not loopback has an
  // address, and a default route exists.
  bool satisfied = false;
  // Whether the path is costly (metered); nothing on this platform tells, so false.
  bool expensive = false;
  // The kinds of the usable interfaces, in interface order.
  std::vector<InterfaceType> interfaceTypes;

  friend bool operator==(const PathStatus&, const PathStatus&) = default;
};

// Watches the network path: one report at start and one after every change of the path.
class PathMonitor {
 public:
  using Handler = std::function<void(const PathStatus&)>;

  virtual ~PathMonitor() = default;
  // Starts watching; every report is delivered on `queue`. Called at most once.
  virtual void start(std::shared_ptr<SerialQueue> queue, Handler handler) = 0;
  // Stops watching. Once it returns, the handler is not called again (a handler running on another
  // thread is waited for). May be called from the handler itself, and more than once.
  virtual void cancel() = 0;
};

using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;

}  // namespace qv::platform
