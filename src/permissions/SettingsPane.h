#pragma once

#include <string>

namespace qv {

class LoggerUtil;
namespace platform {
class UrlOpener;
}

// Opens a pane of the system's settings. A pane that cannot be opened (none exists on this platform) is
// said in the log, so that a button that leads nowhere still leaves a trace. True when it was opened.
bool openSettingsPane(const std::string& url, platform::UrlOpener& opener, LoggerUtil& logger);

// The line written when a pane could not be opened.
inline constexpr const char* kSettingsPaneFailureLine =
    "Systemindstillinger kunne ikke åbnes: ikke tilgængelig på denne platform";

}  // namespace qv
