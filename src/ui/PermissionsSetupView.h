#pragma once

#include <functional>
#include <memory>

#include "permissions/Check.h"

class QWidget;

namespace qv {

class NetworkContext;
class NotificationCenter;
class PermissionsContext;
class SystemCheck;
struct Settings;

// The screen that readies the machine before sign-in: the header with the terms link, the scrolling
// checklist with the network card, and "Gå til Login", enabled while the mask records screen recording
// as granted; pressing it then calls `onCompletion` on the main queue. The screen's model lives on the
// main queue; the widget only draws what the model publishes and hands presses back to it, so it may
// live on a thread other than the main queue's. The checks poll while the widget is shown.
// Made on the GUI thread; the caller places it in its window.
// `network` null: the network card reads online. `checks` required.
// `services` (the grant buttons' and the terms link's), `center` and `settings` required.
std::unique_ptr<QWidget> makePermissionsSetupView(std::function<void()> onCompletion,
                                                  std::shared_ptr<PermissionsContext> permissions,
                                                  std::shared_ptr<NetworkContext> network,
                                                  std::shared_ptr<SystemCheck> checks,
                                                  Check::Services services, NotificationCenter* center,
                                                  std::shared_ptr<const Settings> settings);

}  // namespace qv
