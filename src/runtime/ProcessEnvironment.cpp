#include "runtime/ProcessEnvironment.h"

namespace qv {

ProcessEnvironment ProcessEnvironment::read(const std::function<const char*(const char*)>& lookup) {
  const auto value = [&lookup](const char* name) {
    const char* text = lookup(name);
    return text ? std::string(text) : std::string();
  };
  ProcessEnvironment environment;
  environment.home = value("HOME");
  environment.dataHome = value("XDG_DATA_HOME");
  environment.dataDirs = value("XDG_DATA_DIRS");
  environment.runtimeDir = value("XDG_RUNTIME_DIR");
  environment.downloadDir = value("XDG_DOWNLOAD_DIR");
  environment.sessionType = value("XDG_SESSION_TYPE");
  environment.waylandDisplay = value("WAYLAND_DISPLAY");
  environment.appImage = value("APPIMAGE");
  environment.appDir = value("APPDIR");
  return environment;
}

}  // namespace qv
