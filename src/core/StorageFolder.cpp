#include "core/StorageFolder.h"

#include "runtime/HomeFolder.h"

namespace qv {

std::optional<std::filesystem::path> storageURL(const ProcessEnvironment& environment) {
  // Relative XDG values are invalid by the base-directory rules and are ignored.
  if (environment.dataHome.starts_with('/'))
    return std::filesystem::path(environment.dataHome) / "Quorvantis";
  if (auto home = homeFolder(environment.home)) return *home / ".local" / "share" / "Quorvantis";
  return std::nullopt;
}

}  // namespace qv
