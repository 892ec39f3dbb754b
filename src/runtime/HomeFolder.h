#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// The user's home folder: $HOME when it is set and not empty, else the home of the user's entry in the
// password database; none when neither gives one. Read on every call; safe from any thread.
std::optional<std::filesystem::path> homeFolder();

}  // namespace qv
