#include "core/StorageFolder.h"

#include <cstdlib>

#include "runtime/HomeFolder.h"

namespace qv {

std::optional<std::filesystem::path> storageURL() {
  // Relative XDG values are invalid by the base-directory rules and are ignored.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') return std::filesystem::path(dataHome) / "Quorvantis";
  if (auto home = homeFolder()) return *home / ".local" / "share" / "Quorvantis";
  return std::nullopt;
}

}  // namespace qv
