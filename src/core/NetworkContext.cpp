#include "core/NetworkContext.h"

#include <string>

#include "core/LoggerUtil.h"
#include "core/NotificationNames.h"
#include "runtime/Fatal.h"
#include "runtime/NotificationCenter.h"

namespace qv {

std::shared_ptr<NetworkContext> NetworkContext::make(std::shared_ptr<SerialQueue> queue,
                                                     std::shared_ptr<platform::PathMonitor> monitor,
                                                     LoggerUtil* logger, NotificationCenter* center) {
  std::shared_ptr<NetworkContext> context(new NetworkContext(std::move(monitor), logger, center));
  std::weak_ptr<NetworkContext> weak = context;
  context->monitor_->start(std::move(queue), [weak](const platform::PathStatus& status) {
    if (auto self = weak.lock()) self->handle(status);
  });
  return context;
}

NetworkContext::NetworkContext(std::shared_ptr<platform::PathMonitor> monitor, LoggerUtil* logger,
                               NotificationCenter* center)
    : monitor_(std::move(monitor)), logger_(logger), center_(center) {
  QV_CHECK(center_ != nullptr, "the network context needs the notification centre");
  QV_CHECK(logger_ != nullptr, "the network context needs the log");
}

NetworkContext::~NetworkContext() {
  monitor_->cancel();
}

bool NetworkContext::isOnline() const {
  return isOnline_.get();
}

void NetworkContext::handle(const platform::PathStatus& status) {
  const bool online = status.satisfied;
  isOnline_.set(online);
  LoggerUtil& logger = *logger_;  // checked at construction
  if (online) {
    logger.write("Internet available", LogLevel::info);
  } else {
    logger.write("Internet NOT available", LogLevel::warning);
  }
  center_->post(std::string(notification::networkAvailabilityDidChange), shared_from_this());
}

}  // namespace qv
