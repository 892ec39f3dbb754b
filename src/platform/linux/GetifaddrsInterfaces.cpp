#include "platform/linux/GetifaddrsInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "runtime/UniqueFd.h"

namespace qv::platform::ifaddrs {
namespace {

// The numeric text of an address; none for a family without a known length or a failed conversion.
std::optional<std::string> numeric(const sockaddr* address) {
  if (!address) return std::nullopt;
  socklen_t length = 0;
  switch (address->sa_family) {
    case AF_INET:
      length = sizeof(sockaddr_in);
      break;
    case AF_INET6:
      length = sizeof(sockaddr_in6);
      break;
    default:
      return std::nullopt;
  }
  char host[NI_MAXHOST] = {};
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
  return std::string(host, strnlen(host, sizeof host));
}

}  // namespace

std::vector<InterfaceAddress> GetifaddrsInterfaces::addresses() {
  ::ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0 || !raw) return {};
  const UniqueHandle<::ifaddrs, freeifaddrs> list(raw);
  std::vector<InterfaceAddress> out;
  for (const ::ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    InterfaceAddress item;
    if (entry->ifa_name) item.name = std::string(entry->ifa_name, strnlen(entry->ifa_name, IF_NAMESIZE));
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.ipv4 = entry->ifa_addr->sa_family == AF_INET;
    item.address = numeric(entry->ifa_addr);
    item.netmask = numeric(entry->ifa_netmask);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qv::platform::ifaddrs
