#pragma once

#include <functional>
#include <string>

namespace qv {

// The environment variables the program acts on, read once by the program's entry and passed down, so
// that no other code reads the process's environment. A variable that is not set is empty here: every
// user treats the two alike.
struct ProcessEnvironment {
  std::string home;            // HOME
  std::string dataHome;        // XDG_DATA_HOME
  std::string dataDirs;        // XDG_DATA_DIRS
  std::string runtimeDir;      // XDG_RUNTIME_DIR
  std::string downloadDir;     // XDG_DOWNLOAD_DIR
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string appImage;        // APPIMAGE, set by the AppImage runtime (and inherited by its children)
  std::string appDir;          // APPDIR, the same

  // The values `lookup` gives for the names above (null: not set); the entries pass std::getenv.
  static ProcessEnvironment read(const std::function<const char*(const char*)>& lookup);
};

}  // namespace qv
