#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace qv {

// The spawn attributes every child of ours gets: what this process set for itself does not pass on. The
// main loop takes its quit signals through a blocked mask, and ignored signals survive exec; the child
// starts with an empty mask and default handlers.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &value_; }

 private:
  posix_spawnattr_t value_;
};

// Owner of a file-action list, destroyed on every path.
class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &value_; }

 private:
  posix_spawn_file_actions_t value_;
};

enum class ProgramLookup { exactPath, searchPath };

// Starts argv[0] with these arguments and no shell, its standard input on /dev/null and nothing of ours
// beyond the standard streams, and reaps it in the background without anyone waiting. False when it
// could not be started.
bool spawnDetached(const std::vector<std::string>& argv, ProgramLookup lookup);

}  // namespace qv
