#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Result.h"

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

// What a child is started with: no shell, argv[0] the program.
struct SpawnRequest {
  std::vector<std::string> argv;
  ProgramLookup lookup = ProgramLookup::exactPath;
  // Descriptor in the child -> ours, duplicated into it; no source may be another entry's target. A
  // standard stream not named here is the null device; nothing else of ours is inherited.
  std::map<int, int> descriptors;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Killed by the kernel when the thread that started it ends (a test's peers must not outlive a
  // crashed test). Such a child is forked, so a program that cannot be run shows as exit status 127.
  bool endsWithStarter = false;
};

// Starts the child; its process ID, or why it could not be started. Whoever gets the ID reaps it.
Result<pid_t, std::string> spawnProcess(const SpawnRequest& request);

// Starts argv[0] with these arguments and no shell, its standard input on /dev/null and nothing of ours
// beyond the standard streams, as no child of ours: nothing waits for it or has to reap it, and it may
// outlive this process. False when it could not be started.
bool spawnDetached(const std::vector<std::string>& argv, ProgramLookup lookup);

}  // namespace qv
