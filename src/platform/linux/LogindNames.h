#pragma once

namespace qv::platform::logind {

// systemd-logind's names on the system bus, and the screen saver's on the session bus.
inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kSession = "org.freedesktop.login1.Session";
inline constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";

}  // namespace qv::platform::logind
