#include "monitoring/IPv4Snapshot.h"

namespace qv {

IPv4Map IPv4Snapshot::snapshot(platform::NetworkInterfaces& interfaces) {
  return snapshot(interfaces.addresses());
}

IPv4Map IPv4Snapshot::snapshot(const std::vector<platform::InterfaceAddress>& addresses) {
  IPv4Map out;
  for (const auto& entry : addresses) {
    if (!entry.ipv4 || !entry.up || !entry.name || !entry.address || !entry.netmask) continue;
    out[*entry.name] = IPv4Info{*entry.address, *entry.netmask};
  }
  return out;
}

}  // namespace qv
