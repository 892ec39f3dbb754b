#include "core/StorageFolder.h"

#include <cstdlib>

namespace qv {

std::optional<std::filesystem::path> storageURL() {
  // Relative XDG values are invalid by the base-directory rules and are ignored.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') return std::filesystem::path(dataHome) / "Quorvantis";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "Quorvantis";
  }
  return std::nullopt;
}

}  // namespace qv
