#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// The running executable as the kernel names it (never argv[0], a search path or the environment, which
// could name another program); none when it cannot be read. Safe from any thread.
std::optional<std::filesystem::path> thisExecutable();
// The folder holding it: where the programs and files installed beside it are.
std::optional<std::filesystem::path> thisExecutableFolder();

}  // namespace qv
