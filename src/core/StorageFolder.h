#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// The folder of every local file: $XDG_DATA_HOME/Quorvantis, or <home>/.local/share/Quorvantis with the
// home from homeFolder() (runtime/HomeFolder.h); none when there is neither. Computed on every call;
// creates nothing (writers create it when needed).
std::optional<std::filesystem::path> storageURL();

}  // namespace qv
