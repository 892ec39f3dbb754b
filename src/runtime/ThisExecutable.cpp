#include "runtime/ThisExecutable.h"

#include <system_error>

namespace qv {

std::optional<std::filesystem::path> thisExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> thisExecutableFolder() {
  auto path = thisExecutable();
  if (!path) return std::nullopt;
  return path->parent_path();
}

}  // namespace qv
