#include "platform/linux/NetlinkPathMonitor.h"

#include <net/if.h>
// After <net/if.h>: the kernel headers then skip the flags it already declares.
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Fatal.h"

// The rtnetlink access macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace qv::platform::netlink {

// Hands reports to the queue; cancel() closes it so that no handler runs after cancel() returns.

namespace {

struct Link {
  std::string name;
  unsigned short type = 0;
  unsigned int flags = 0;
};

struct Tables {
  std::map<int, Link> links;      // by interface index
  std::map<int, bool> addressed;  // interfaces with a usable address
  bool defaultRoute = false;
};

UniqueFd openRouteSocket(unsigned int groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

template <class Visit>
void forEachAttribute(const rtattr* attribute, int length, Visit visit) {
  for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) visit(attribute);
}

void readLink(const nlmsghdr* message, Tables& tables) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  Link link;
  link.type = info->ifi_type;
  link.flags = info->ifi_flags;
  forEachAttribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(message)), [&](const rtattr* a) {
    if (a->rta_type == IFLA_IFNAME) {
      link.name.assign(static_cast<const char*>(RTA_DATA(a)),
                       strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    }
  });
  tables.links[info->ifi_index] = std::move(link);
}

void readAddress(const nlmsghdr* message, Tables& tables) {
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
  unsigned int flags = info->ifa_flags;
  forEachAttribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(message)), [&](const rtattr* a) {
    if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
      std::memcpy(&flags, RTA_DATA(a), sizeof(std::uint32_t));
    }
  });
  // Link-local and host addresses do not reach the network; an address still in (or failed) duplicate
  // detection is not usable yet.
  if (info->ifa_scope >= RT_SCOPE_LINK) return;
  if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return;
  tables.addressed[static_cast<int>(info->ifa_index)] = true;
}

void readRoute(const nlmsghdr* message, Tables& tables) {
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(message));
  if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
  if (info->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return;
  unsigned int table = info->rtm_table;
  forEachAttribute(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(message)), [&](const rtattr* a) {
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
      std::memcpy(&table, RTA_DATA(a), sizeof(std::uint32_t));
    }
  });
  if (table == RT_TABLE_LOCAL) return;
  tables.defaultRoute = true;
}

// Sends one dump request and reads its answer; false when the dump failed or was interrupted.
bool dump(int fd, std::uint16_t type, std::uint32_t sequence, Tables& tables) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;

  alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
  bool interrupted = false;
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    int length = static_cast<int>(received);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      switch (message->nlmsg_type) {
        case NLMSG_DONE:
          return !interrupted;
        case NLMSG_ERROR:
          return false;
        case RTM_NEWLINK:
          readLink(message, tables);
          break;
        case RTM_NEWADDR:
          readAddress(message, tables);
          break;
        case RTM_NEWROUTE:
          readRoute(message, tables);
          break;
        default:
          break;
      }
    }
  }
}

InterfaceType typeOf(const Link& link) {
  if (link.type == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  if (!link.name.empty() && link.name.find('/') == std::string::npos) {
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / link.name;
    std::error_code ec;
    if (std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec)) {
      return InterfaceType::wifi;
    }
  }
  if (link.type == ARPHRD_ETHER) return InterfaceType::wired;
  return InterfaceType::other;
}

// The reported status, and which interfaces carry it: a move from one interface to another of the same
// kind is a change of the path too, although the status reads the same.
struct Path {
  PathStatus status;
  std::vector<int> interfaces;  // indexes of the usable interfaces

  friend bool operator==(const Path&, const Path&) = default;
};

Path evaluate(const Tables& tables) {
  Path path;
  for (const auto& [index, link] : tables.links) {
    const bool up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    if (!up || (link.flags & IFF_LOOPBACK) || link.type == ARPHRD_LOOPBACK) continue;
    if (!tables.addressed.contains(index)) continue;
    path.status.interfaceTypes.push_back(typeOf(link));
    path.interfaces.push_back(index);
  }
  path.status.satisfied = !path.interfaces.empty() && tables.defaultRoute;
  if (!path.status.satisfied) path = Path{};
  return path;
}

// The path now; unsatisfied when the kernel cannot be asked.
Path currentPath(int fd, std::uint32_t& sequence) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Tables tables;
    if (fd >= 0 && dump(fd, RTM_GETLINK, ++sequence, tables) && dump(fd, RTM_GETADDR, ++sequence, tables) &&
        dump(fd, RTM_GETROUTE, ++sequence, tables)) {
      return evaluate(tables);
    }
  }
  return Path{};
}

// Reads every pending event without blocking, so that one burst of changes gives one new dump.
void drain(int fd) {
  alignas(nlmsghdr) static thread_local char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n >= 0) continue;
    if (errno == EINTR || errno == ENOBUFS) continue;  // an overrun only means "dump again"
    return;
  }
}

}  // namespace

NetlinkPathMonitor::NetlinkPathMonitor() : delivery_(std::make_shared<Delivery>()) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  cancel();
}

void NetlinkPathMonitor::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  if (!delivery_->open(std::move(queue), std::move(handler))) return;
  eventSocket_ = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                 RTMGRP_IPV6_ROUTE);
  dumpSocket_ = openRouteSocket(0);
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this] { run(); });
}

void NetlinkPathMonitor::run() {
  std::uint32_t sequence = 0;
  Path last = currentPath(dumpSocket_.get(), sequence);
  delivery_->post(last.status);
  if (!eventSocket_ || !wakeFd_) return;  // nothing to watch: the first report stays
  for (;;) {
    pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {eventSocket_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      if (!(fds[1].revents & POLLIN)) {
        drain(eventSocket_.get());  // clears a pending ENOBUFS
      }
    }
    drain(eventSocket_.get());
    Path now = currentPath(dumpSocket_.get(), sequence);
    if (now != last) {
      last = now;
      delivery_->post(std::move(now.status));
    }
  }
}

void NetlinkPathMonitor::cancel() {
  delivery_->close();
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    thread_.join();
  }
  eventSocket_.reset();
  dumpSocket_.reset();
  wakeFd_.reset();
}

}  // namespace qv::platform::netlink
