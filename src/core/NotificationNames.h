#pragma once

#include <string_view>

// Names of the in-process notifications, the same everywhere.
namespace qv::notification {

// Object: a ShutdownReason.
inline constexpr std::string_view appShutDown = "AppInitiatedShutDown";
// No object.
inline constexpr std::string_view examWindowDidChange = "ExamWindowDidChange";
// Object: an ExamExtensionSnapshot.
inline constexpr std::string_view examTimeDidChange = "ExamTimeDidChange";
// Object: an ExamStateSnapshot.
inline constexpr std::string_view examStateDidChange = "ExamStateDidChange";
// No object; user-info key deniedBrowserBundleIDKey when a browser refuses automation.
inline constexpr std::string_view permissionsDidChange = "PermissionsDidChange";
inline constexpr std::string_view deniedBrowserBundleIDKey = "deniedBrowserBundleID";
// Object: the NetworkContext.
inline constexpr std::string_view networkAvailabilityDidChange = "NetworkAvailabilityDidChange";

}  // namespace qv::notification
