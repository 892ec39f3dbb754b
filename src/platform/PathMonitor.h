#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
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

namespace detail {

// Used until the application installs the platform's monitor: never reports, so the machine counts as
// offline.
class SilentPathMonitor final : public PathMonitor {
 public:
  void start(std::shared_ptr<SerialQueue>, Handler) override {}
  void cancel() override {}
};

using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;

struct PathMonitorSlot {
  std::mutex mutex;
  PathMonitorFactory factory = [] { return std::make_shared<SilentPathMonitor>(); };
};

inline PathMonitorSlot& pathMonitorSlot() {
  static PathMonitorSlot slot;
  return slot;
}

}  // namespace detail

// A new monitor from the installed factory.
inline std::shared_ptr<PathMonitor> makePathMonitor() {
  detail::PathMonitorFactory factory;
  {
    auto& slot = detail::pathMonitorSlot();
    std::lock_guard lock(slot.mutex);
    factory = slot.factory;
  }
  return factory();
}

// Installs the factory of makePathMonitor() (null restores the silent one); returns the previous one.
inline detail::PathMonitorFactory setPathMonitorFactory(detail::PathMonitorFactory factory) {
  auto& slot = detail::pathMonitorSlot();
  std::lock_guard lock(slot.mutex);
  if (!factory) factory = [] { return std::make_shared<detail::SilentPathMonitor>(); };
  return std::exchange(slot.factory, std::move(factory));
}

}  // namespace qv::platform
