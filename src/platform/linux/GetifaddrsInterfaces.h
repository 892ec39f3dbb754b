#pragma once

#include "platform/NetworkInterfaces.h"

namespace qv::platform::ifaddrs {

// The interface list of getifaddrs, with addresses turned into numeric text by getnameinfo.
class GetifaddrsInterfaces final : public NetworkInterfaces {
 public:
  std::vector<InterfaceAddress> addresses() override;
};

}  // namespace qv::platform::ifaddrs
