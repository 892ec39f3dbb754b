#pragma once

#include <memory>
#include <thread>

#include "platform/PathMonitor.h"
#include "platform/linux/WatcherDelivery.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::netlink {

// The network path from rtnetlink: a thread of its own waits on a NETLINK_ROUTE socket subscribed to
// link, address and route changes; after each burst of changes it dumps links, addresses and routes
// again and reports when the path (its status, or the interfaces that carry it) differs from the last
// report. The path is satisfied when an
// interface that is up (and running) and not loopback has an address of more than link scope, and a
// unicast default route exists. The sockets belong to the network namespace of the thread that calls
// start().
class NetlinkPathMonitor final : public PathMonitor {
 public:
  NetlinkPathMonitor();
  ~NetlinkPathMonitor() override;

  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;

  using Delivery = WatcherDelivery<PathStatus, Handler>;

 private:
  void run();

  std::shared_ptr<Delivery> delivery_;
  UniqueFd eventSocket_;  // subscribed to the change groups
  UniqueFd dumpSocket_;   // for the dumps, so that their answers never mix with events
  UniqueFd wakeFd_;       // eventfd that wakes the thread for cancel()
  std::thread thread_;
};

}  // namespace qv::platform::netlink
