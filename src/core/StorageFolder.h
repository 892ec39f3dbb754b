#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// The folder of every local file: $XDG_DATA_HOME/Quorvantis, or $HOME/.local/share/Quorvantis; none when
// neither variable is set. Computed on every call; creates nothing (writers create it when needed).
std::optional<std::filesystem::path> storageURL();

}  // namespace qv
