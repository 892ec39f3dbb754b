#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/WireEnums.h"

namespace qv {
struct Settings;
}

// Addresses of the web pages the application shows or recognises, on the hosts of the settings given.
namespace qv::web {

// https://<web site host>/vilkaar-betingelser
std::string terms(const Settings& settings);
// https://<web site host>/clientui/manlogin.html
std::string manualLogin(const Settings& settings);
// https://<web site host>/clientui/message.html
std::string messageURL(const Settings& settings);
// The message page with query items "icon", "text" and, for errors, "confirm"; a missing message takes
// the type's default text (an empty message counts as given).
std::string messageURL(const Settings& settings, MessageType type, std::optional<std::string> message);
// The two hosts that serve the web client pages: the web client host and the web site host.
std::set<std::string> clientUIHosts(const Settings& settings);
// https://<web site host>/gamle-versioner/
std::string oldVersions(const Settings& settings);

}  // namespace qv::web
