#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/NetworkInterfaces.h"

namespace qv::test {

// An interface list that the test sets.
class FakeNetworkInterfaces final : public platform::NetworkInterfaces {
 public:
  std::vector<platform::InterfaceAddress> addresses() override {
    std::lock_guard lock(mutex_);
    return addresses_;
  }
  void set(std::vector<platform::InterfaceAddress> addresses) {
    std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
  }

 private:
  std::mutex mutex_;  // guards addresses_
  std::vector<platform::InterfaceAddress> addresses_;
};

// An IPv4 entry that is up.
inline platform::InterfaceAddress ipv4(std::string name, std::string address, std::string netmask) {
  platform::InterfaceAddress out;
  out.name = std::move(name);
  out.up = true;
  out.ipv4 = true;
  out.address = std::move(address);
  out.netmask = std::move(netmask);
  return out;
}

}  // namespace qv::test
