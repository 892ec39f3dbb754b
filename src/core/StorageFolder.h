#pragma once

#include <filesystem>
#include <optional>

#include "runtime/ProcessEnvironment.h"

namespace qv {

// The folder of every local file: $XDG_DATA_HOME/Quorvantis, or <home>/.local/share/Quorvantis with the
// home from homeFolder(environment.home) (runtime/HomeFolder.h); none when there is neither. Creates nothing
// (writers create it when needed).
std::optional<std::filesystem::path> storageURL(const ProcessEnvironment& environment);

}  // namespace qv
