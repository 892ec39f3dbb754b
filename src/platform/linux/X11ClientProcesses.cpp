#include "platform/linux/X11ClientProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/linux/ProcFiles.h"
#include "runtime/Clock.h"
#include "runtime/UniqueFd.h"

// The netlink macros are C.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace qv::platform::x11 {
namespace {

using Dir = UniqueHandle<DIR, closedir>;

// The process numbers under /proc, at most `limit`, in order.
std::vector<std::int64_t> processes(const std::filesystem::path& proc, std::size_t limit) {
  std::vector<std::int64_t> out;
  Dir dir(opendir(proc.c_str()));
  if (!dir) return out;
  while (const dirent* entry = readdir(dir.get())) {
    const auto pid = procfs::parseNumber(entry->d_name);
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(procfs::kMaxPid)) continue;
    out.push_back(static_cast<std::int64_t>(*pid));
    if (out.size() >= limit) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool sameSockets(const std::vector<X11ClientProcesses::Socket>& a,
                 const std::vector<X11ClientProcesses::Socket>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.inode == y.inode && x.peer == y.peer && x.listening == y.listening && x.name == y.name;
  });
}

}  // namespace

X11ClientProcesses::X11ClientProcesses(Options options)
    : options_(std::move(options)),
      uid_(options_.uid.value_or(::getuid())),
      procPrefix_(options_.proc.string() + "/") {}

bool X11ClientProcesses::isDisplaySocketName(const std::string& name) {
  static constexpr std::string_view kPrefix = "/tmp/.X11-unix/X";
  std::string_view rest = name;
  if (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
  if (!rest.starts_with(kPrefix)) return false;
  rest.remove_prefix(kPrefix.size());
  return !rest.empty() && rest.size() <= 10 &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::vector<X11ClientProcesses::Socket>> X11ClientProcesses::unixSockets() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  const timeval timeout{1, 0};  // the kernel answers at once; this only bounds a surprise
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = (1U << TCP_LISTEN) | (1U << TCP_ESTABLISHED);
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  std::vector<Socket> out;
  alignas(nlmsghdr) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        continue;
      const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (message->udiag_type != SOCK_STREAM) continue;
      Socket socket;
      socket.inode = message->udiag_ino;
      socket.listening = message->udiag_state == TCP_LISTEN;
      int attributesLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
      for (auto* a = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(a, attributesLeft);
           a = RTA_NEXT(a, attributesLeft)) {
        const auto length = static_cast<std::size_t>(RTA_PAYLOAD(a));
        if (a->rta_type == UNIX_DIAG_NAME) {
          const auto* name = static_cast<const char*>(RTA_DATA(a));
          // A path ends at its NUL; an abstract name is all of its bytes.
          const std::size_t size = length > 0 && name[0] != '\0' ? strnlen(name, length) : length;
          socket.name.assign(name, std::min<std::size_t>(size, 108));
        } else if (a->rta_type == UNIX_DIAG_PEER && length >= sizeof(std::uint32_t)) {
          std::memcpy(&socket.peer, RTA_DATA(a), sizeof(std::uint32_t));
        }
      }
      if (out.size() >= kMaxSockets) return out;
      out.push_back(std::move(socket));
    }
  }
}

std::string X11ClientProcesses::folderOf(std::int64_t pid) const {
  std::string folder = procPrefix_;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, pid).ptr;
  folder.append(digits, end);
  return folder;
}

bool X11ClientProcesses::ours(std::int64_t pid) const {
  struct stat info {};
  return ::stat(folderOf(pid).c_str(), &info) == 0 && info.st_uid == uid_;
}

void X11ClientProcesses::scan(std::int64_t pid) {
  auto& sockets = held_[pid];
  sockets.clear();
  Dir dir(opendir((folderOf(pid) + "/fd").c_str()));
  if (!dir) return;  // gone, or not ours to look into
  std::size_t looked = 0;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    if (++looked > kMaxDescriptors) break;
    char target[64];
    const ssize_t n = ::readlinkat(dirfd(dir.get()), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    if (const auto inode = procfs::parseNumber(link.substr(8, link.size() - 9))) {
      if (*inode <= UINT32_MAX) sockets.push_back(static_cast<std::uint32_t>(*inode));
    }
  }
  std::sort(sockets.begin(), sockets.end());
}

std::vector<std::int64_t> X11ClientProcesses::connected(const std::vector<std::int64_t>& known) {
  std::lock_guard lock(mutex_);
  auto sockets = unixSockets();

  // Processes gone are forgotten; new ones are looked at once.
  const auto now = processes(options_.proc, kMaxProcesses);
  const auto gone = [&](std::int64_t pid) { return !std::binary_search(now.begin(), now.end(), pid); };
  bool changed = false;  // whether any socket changed hands
  std::erase_if(held_, [&](const auto& entry) {
    if (!gone(entry.first)) return false;
    changed = changed || !entry.second.empty();
    return true;
  });
  std::erase_if(foreign_, gone);
  for (const std::int64_t pid : now) {
    if (held_.contains(pid) || foreign_.contains(pid)) continue;
    if (!ours(pid)) {
      foreign_.insert(pid);
      continue;
    }
    scan(pid);
    changed = changed || !held_[pid].empty();
  }

  if (!sockets) {
    last_.reset();
    std::set<std::int64_t> found;
    for (const std::int64_t pid : known) {
      if (held_.contains(pid)) found.insert(pid);
    }
    return {found.begin(), found.end()};
  }
  std::sort(sockets->begin(), sockets->end(),
            [](const Socket& a, const Socket& b) { return a.inode < b.inode; });
  // The same sockets between the same processes give the same answer: the steady state costs no more.
  if (!changed && last_ && last_->known == known && sameSockets(last_->sockets, *sockets) &&
      !(last_->unseen && uptimeNow() >= nextUnseenLook_)) {
    return last_->answer;
  }

  const auto socketOf = [&](std::uint32_t inode) -> const Socket* {
    const auto it = std::lower_bound(sockets->begin(), sockets->end(), inode,
                                     [](const Socket& s, std::uint32_t value) { return s.inode < value; });
    return it != sockets->end() && it->inode == inode ? &*it : nullptr;
  };

  std::set<std::int64_t> found;
  std::set<std::uint32_t> missing;
  bool missingOfUnseen = false;
  for (bool rescanned = false;; rescanned = true) {
    // (inode, holder) of every socket of the user's processes that the kernel listed, in order.
    std::vector<std::pair<std::uint32_t, std::int64_t>> holders;
    for (const auto& [pid, inodes] : held_) {
      for (const std::uint32_t inode : inodes) {
        if (socketOf(inode)) holders.emplace_back(inode, pid);
      }
    }
    std::sort(holders.begin(), holders.end());
    const auto heldBy = [&](std::uint32_t inode) {
      const auto first = std::lower_bound(holders.begin(), holders.end(), std::pair{inode, std::int64_t{0}});
      auto last = first;
      while (last != holders.end() && last->first == inode) ++last;
      return std::pair{first, last};
    };
    found.clear();
    for (const std::int64_t pid : known) {
      if (held_.contains(pid)) found.insert(pid);
    }
    missing.clear();
    missingOfUnseen = false;
    // The holders of the client ends of `servers` (accepted connections) are connected.
    std::set<std::int64_t> added;
    const auto reach = [&](const Socket& server) {
      const auto [first, last] = heldBy(server.peer);
      if (first == last) {
        if (server.peer == 0) return;
        // A server no process of the user's holds (another user's, or one in a namespace of its own) may
        // serve many clients of others: its unknown peers are looked for only now and then.
        const auto [own, ownLast] = heldBy(server.inode);
        if (own != ownLast) {
          missing.insert(server.peer);
        } else {
          missingOfUnseen = true;
        }
        return;
      }
      for (auto it = first; it != last; ++it) {
        if (found.insert(it->second).second) added.insert(it->second);
      }
    };
    for (const Socket& s : *sockets) {
      if (!s.listening && isDisplaySocketName(s.name)) reach(s);
    }
    // Behind relays: what connected to a socket that a connected process listens on.
    std::set<std::int64_t> frontier = found;
    for (int depth = 0; depth < kMaxRelayDepth && !frontier.empty(); ++depth) {
      added.clear();
      for (const std::int64_t relay : frontier) {
        const auto& inodes = held_[relay];
        std::set<std::string> listens;
        for (const std::uint32_t inode : inodes) {
          const Socket* socket = socketOf(inode);
          if (socket && socket->listening && !socket->name.empty()) listens.insert(socket->name);
        }
        if (listens.empty()) continue;
        for (const std::uint32_t inode : inodes) {
          const Socket* socket = socketOf(inode);
          if (socket && !socket->listening && listens.contains(socket->name)) reach(*socket);
        }
      }
      frontier = added;
    }
    // Looked for again only for a socket not missed before: a new process was looked at above already, and
    // a holder that no process of the user's is (another user's, or one in a namespace of its own) would
    // otherwise cost every call a look at every process.
    const bool known_missing =
        std::includes(unresolved_.begin(), unresolved_.end(), missing.begin(), missing.end());
    const bool unseenDue = missingOfUnseen && uptimeNow() >= nextUnseenLook_;
    if (rescanned || ((missing.empty() || known_missing) && !unseenDue)) break;
    if (unseenDue) nextUnseenLook_ = uptimeNow() + kUnseenLookSeconds;
    for (auto& entry : held_) scan(entry.first);
  }
  unresolved_ = std::move(missing);
  last_ = Last{known, std::move(*sockets), {found.begin(), found.end()}, missingOfUnseen};
  return last_->answer;
}

}  // namespace qv::platform::x11
