#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "platform/linux/NetlinkPathMonitor.h"
#include "runtime/NotificationCenter.h"
#include "runtime/SerialQueue.h"
#include "runtime/Subprocess.h"
#include "support/TestHome.h"

namespace qv::platform::netlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a program (looked up on PATH) with its output discarded; its exit status, or -1.
int run(std::vector<std::string> args) {
  // Standard input stays the test's, as before; output is discarded.
  auto started = Subprocess::start({std::move(args), ProgramLookup::searchPath, {{0, 0}}, std::nullopt});
  if (!started) return -1;
  const auto ended = started.value().wait(60);
  return ended && !ended->signalled ? ended->code : -1;
}

// A network namespace of the test's own with one Ethernet-like interface qv0, an address and a default
// route.
class Namespace {
 public:
  Namespace() : name_("qv-path-" + std::to_string(::getpid())) {}
  ~Namespace() {
    if (created_) run({"ip", "netns", "del", name_});
  }

  // Empty on success, else why it could not be made.
  std::string create() {
    if (run({"ip", "netns", "add", name_}) != 0) {
      return "cannot create a network namespace with `ip netns add` (needs the ip tool and CAP_SYS_ADMIN)";
    }
    created_ = true;
    // A dummy interface where the kernel has them; otherwise a veth pair whose peer (up, without an
    // address) only gives qv0 its carrier.
    if (ip({"link", "add", "qv0", "type", "dummy"}) != 0) {
      if (ip({"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"}) != 0 ||
          ip({"link", "set", "qv1", "up"}) != 0) {
        return "cannot add a dummy or veth interface in the test namespace";
      }
    }
    if (ip({"addr", "add", "10.77.0.2/24", "dev", "qv0"}) != 0 || ip({"link", "set", "qv0", "up"}) != 0 ||
        !addDefaultRoute()) {
      return "cannot configure the dummy interface";
    }
    return {};
  }

  int ip(std::vector<std::string> args) {
    std::vector<std::string> full = {"ip", "-n", name_};
    full.insert(full.end(), args.begin(), args.end());
    return run(full);
  }
  bool addDefaultRoute() { return ip({"route", "add", "default", "via", "10.77.0.1", "dev", "qv0"}) == 0; }

  // Runs `body` on a thread that has entered the namespace, so that sockets it opens belong there.
  std::string runInside(const std::function<void()>& body) {
    const fs::path handle = fs::path("/run/netns") / name_;
    const int fd = ::open(handle.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + handle.string();
    std::string why;
    std::thread([&] {
      if (::setns(fd, CLONE_NEWNET) != 0) {
        why = "setns into the test namespace failed";
        return;
      }
      body();
    }).join();
    ::close(fd);
    return why;
  }

 private:
  std::string name_;
  bool created_ = false;
};

// Collects values under a lock and waits for them with a real-time deadline (the kernel is real here).
template <class T>
class Inbox {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      values_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // The values once `done` holds for them, or what arrived by the deadline.
  template <class Done>
  std::vector<T> waitUntil(Done done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return done(values_); });
    return values_;
  }
  // The values once there are at least `count`, or what arrived by the deadline.
  std::vector<T> waitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return values_.size() >= count; });
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

PathStatus wiredPath() {
  return PathStatus{true, false, {InterfaceType::wired}};
}

TEST(NetlinkPathMonitorIntegrationTest, ReportsAtStartAndWhenTheInterfaceGoesDownAndUp) {
  Namespace ns;
  if (const std::string why = ns.create(); !why.empty()) GTEST_SKIP() << why;

  const test::TempHome home("qv-netlink");
  test::PrivateLog logger(home.data() / "Quorvantis");
  logger->setUploadEnabled(true);
  logger->getAndResetChunk();

  // The monitor on its own, and one inside a network context as the application uses it.
  auto queue = SerialQueue::make("net.monitor");
  auto direct = std::make_shared<NetlinkPathMonitor>();
  Inbox<PathStatus> reports;
  NotificationCenter center;
  Inbox<bool> announced;
  center.addObserver(std::string(notification::networkAvailabilityDidChange), nullptr,
                     [&](const Notification& n) {
                       announced.push(std::any_cast<std::shared_ptr<NetworkContext>>(n.object)->isOnline());
                     });
  std::shared_ptr<NetworkContext> context;
  const std::string why = ns.runInside([&] {
    direct->start(queue, [&](const PathStatus& status) { reports.push(status); });
    context = NetworkContext::make(queue, std::make_shared<NetlinkPathMonitor>(), logger.get(), &center);
  });
  if (!why.empty()) GTEST_SKIP() << why;

  EXPECT_EQ(reports.waitFor(1), std::vector<PathStatus>{wiredPath()}) << "one report at start";

  ASSERT_EQ(ns.ip({"link", "set", "qv0", "down"}), 0);
  EXPECT_EQ(reports.waitFor(2), (std::vector<PathStatus>{wiredPath(), PathStatus{}}));

  // Up again; the kernel dropped the default route with the link, so it comes back by hand.
  ASSERT_EQ(ns.ip({"link", "set", "qv0", "up"}), 0);
  ASSERT_TRUE(ns.addDefaultRoute());
  EXPECT_EQ(reports.waitFor(3), (std::vector<PathStatus>{wiredPath(), PathStatus{}, wiredPath()}));

  EXPECT_EQ(announced.waitFor(3), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(context->isOnline());
  const std::string text = logger->getAndResetChunk();
  EXPECT_TRUE(std::regex_match(text, std::regex("\n\\d\\d:\\d\\d:\\d\\d:\\d{3} 🟢 Internet available\n"
                                                "\n\\d\\d:\\d\\d:\\d\\d:\\d{3} 🔴 Internet NOT available\n"
                                                "\n\\d\\d:\\d\\d:\\d\\d:\\d{3} 🟢 Internet available\n")))
      << text;

  // After cancel nothing more arrives, whatever the kernel does.
  direct->cancel();
  context.reset();
  ASSERT_EQ(ns.ip({"link", "set", "qv0", "down"}), 0);
  EXPECT_EQ(reports.waitFor(4, 300ms).size(), 3u);
  EXPECT_EQ(announced.waitFor(4, 10ms).size(), 3u);

  queue.reset();
}

TEST(NetlinkPathMonitorIntegrationTest, WithoutADefaultRouteThePathIsUnsatisfied) {
  Namespace ns;
  if (const std::string why = ns.create(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(ns.ip({"route", "del", "default"}), 0);

  auto queue = SerialQueue::make("net.monitor");
  auto monitor = std::make_shared<NetlinkPathMonitor>();
  Inbox<PathStatus> reports;
  const std::string why =
      ns.runInside([&] { monitor->start(queue, [&](const PathStatus& status) { reports.push(status); }); });
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(reports.waitFor(1), std::vector<PathStatus>{PathStatus{}});

  // An address that only reaches the link does not make the path usable either.
  ASSERT_EQ(ns.ip({"addr", "flush", "dev", "qv0"}), 0);
  ASSERT_EQ(ns.ip({"addr", "add", "169.254.3.4/16", "dev", "qv0", "scope", "link"}), 0);
  ASSERT_EQ(ns.ip({"route", "add", "default", "dev", "qv0"}), 0);
  EXPECT_EQ(reports.waitFor(2, 300ms).size(), 1u);

  ASSERT_EQ(ns.ip({"addr", "add", "10.77.0.9/24", "dev", "qv0"}), 0);
  EXPECT_EQ(reports.waitFor(2), (std::vector<PathStatus>{PathStatus{}, wiredPath()}));
  monitor->cancel();
}

// A move of the path from one interface to another of the same kind is reported, although the status
// reads the same before and after.
TEST(NetlinkPathMonitorIntegrationTest, AMoveToAnotherInterfaceOfTheSameKindIsReported) {
  Namespace ns;
  if (const std::string why = ns.create(); !why.empty()) GTEST_SKIP() << why;
  // A second Ethernet-like interface, made like qv0.
  if (ns.ip({"link", "add", "qv2", "type", "dummy"}) != 0 &&
      (ns.ip({"link", "add", "qv2", "type", "veth", "peer", "name", "qv3"}) != 0 ||
       ns.ip({"link", "set", "qv3", "up"}) != 0)) {
    GTEST_SKIP() << "cannot add a second interface in the test namespace";
  }
  ASSERT_EQ(ns.ip({"link", "set", "qv2", "up"}), 0);  // up, but without an address: not usable yet

  auto queue = SerialQueue::make("net.monitor");
  auto monitor = std::make_shared<NetlinkPathMonitor>();
  Inbox<PathStatus> reports;
  const std::string why =
      ns.runInside([&] { monitor->start(queue, [&](const PathStatus& status) { reports.push(status); }); });
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(reports.waitFor(1), std::vector<PathStatus>{wiredPath()});

  // In one quick batch, so that the monitor may see only the end: the address and the default
  // route leave qv0 for qv2.
  const test::TempFolder folder("qv-netlink");
  std::ofstream(folder / "move") << "addr flush dev qv0\n"
                                    "addr add 10.78.0.2/24 dev qv2\n"
                                    "route add default via 10.78.0.1 dev qv2\n";
  ASSERT_EQ(ns.ip({"-batch", (folder / "move").string()}), 0);
  const auto seen = reports.waitUntil(
      [](const std::vector<PathStatus>& all) { return all.size() >= 2 && all.back() == wiredPath(); });
  EXPECT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), wiredPath());
  monitor->cancel();
}

}  // namespace
}  // namespace qv::platform::netlink
