#include "runtime/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace qv {

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&value_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&value_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&value_, &defaults);
  posix_spawnattr_setflags(&value_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawnattr_destroy(&value_);
}

SpawnFileActions::SpawnFileActions() {
  posix_spawn_file_actions_init(&value_);
}

SpawnFileActions::~SpawnFileActions() {
  posix_spawn_file_actions_destroy(&value_);
}

bool spawnDetached(const std::vector<std::string>& argv, ProgramLookup lookup) {
  if (argv.empty() || argv.front().empty()) return false;
  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttributes attributes;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = lookup == ProgramLookup::searchPath
                     ? posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ)
                     : posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  if (rc != 0) return false;
  // The child may live long (a terminal window, a browser): its exit is collected off every caller's path.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace qv
