#pragma once

#include <memory>
#include <optional>
#include <string>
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

}  // namespace qv::platform
