#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv {

// The user's home folder: `homeVariable` ($HOME as the program's entry read it) when it is not empty, else
// the home of the user's entry in the password database; none when neither gives one. Safe from any thread.
std::optional<std::filesystem::path> homeFolder(std::string_view homeVariable);

}  // namespace qv
