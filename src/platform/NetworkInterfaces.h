#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

// One address of one network interface, as the system lists them.
struct InterfaceAddress {
  // The interface's name ("lo", "eth0"); none when the entry has none.
  std::optional<std::string> name;
  bool up = false;
  // The address is an IPv4 one.
  bool ipv4 = false;
  // The address and its netmask in numeric form; none when absent or not convertible.
  std::optional<std::string> address;
  std::optional<std::string> netmask;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The machine's network interfaces. Safe from any thread.
class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every address entry in the system's order; empty when the list cannot be read.
  virtual std::vector<InterfaceAddress> addresses() = 0;
};

namespace detail {

// Used until the application installs the platform's list: no interfaces.
class NoNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<InterfaceAddress> addresses() override { return {}; }
};

struct NetworkInterfacesSlot {
  std::mutex mutex;
  std::shared_ptr<NetworkInterfaces> interfaces = std::make_shared<NoNetworkInterfaces>();
};

inline NetworkInterfacesSlot& networkInterfacesSlot() {
  static NetworkInterfacesSlot slot;
  return slot;
}

}  // namespace detail

// The process's interface list. The application installs the platform's at start-up; tests install fakes.
inline std::shared_ptr<NetworkInterfaces> networkInterfaces() {
  auto& slot = detail::networkInterfacesSlot();
  std::lock_guard lock(slot.mutex);
  return slot.interfaces;
}

// Installs `interfaces` (null restores the empty list); returns the previous one.
inline std::shared_ptr<NetworkInterfaces> setNetworkInterfaces(
    std::shared_ptr<NetworkInterfaces> interfaces) {
  auto& slot = detail::networkInterfacesSlot();
  std::lock_guard lock(slot.mutex);
  if (!interfaces) interfaces = std::make_shared<detail::NoNetworkInterfaces>();
  return std::exchange(slot.interfaces, std::move(interfaces));
}

}  // namespace qv::platform
