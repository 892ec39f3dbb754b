#include "permissions/SettingsPane.h"

#include "core/LoggerUtil.h"
#include "platform/UrlOpener.h"

namespace qv {

bool openSettingsPane(const std::string& url, platform::UrlOpener& opener, LoggerUtil& logger) {
  const bool opened = opener.open(url);
  // The opener gives no reason; on this platform the panes it is asked for do not exist.
  if (!opened) logger.write(kSettingsPaneFailureLine, LogLevel::warning);
  return opened;
}

}  // namespace qv
