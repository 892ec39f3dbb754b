#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "runtime/Result.h"
#include "runtime/Spawn.h"
#include "runtime/UniqueFd.h"

namespace qv {

// How a child ended: its exit code, or the number of the signal that ended it.
struct Termination {
  int code = 0;
  bool signalled = false;
  bool exitedWith(int exitCode) const { return !signalled && code == exitCode; }
};

// The one owner of a child process. It is addressed through a pidfd, so a signal never reaches another
// process that took over its number. Destroying it (or assigning over it) kills a child still running and
// reaps it, waiting at most kReapSeconds: no child of ours outlives its owner, none is left a zombie. Any
// one thread at a time.
class Subprocess {
 public:
  // The longest a kill waits for the child to be gone.
  static constexpr double kReapSeconds = 2;
  // The longest a child asked to end (SIGTERM) gets before it is killed.
  static constexpr double kTermSeconds = 1;

  // The started child, or why it could not be started.
  static Result<Subprocess, std::string> start(const SpawnRequest& request);

  Subprocess() = default;
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  // Started and not yet reaped.
  bool valid() const { return pidfd_.valid(); }
  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 once it has been reaped.
  int pidfd() const { return pidfd_.get(); }
  // Ended (reaped or not).
  bool hasEnded() const;
  // Sends `signal` unless it has been reaped; false when it could not be sent.
  bool signal(int signal) const;
  // Waits at most `seconds` for it to end on its own and reaps it; none when it still runs (or never ran).
  std::optional<Termination> wait(double seconds);
  // Gives it `graceSeconds` to end on its own, then kills it and reaps it within kReapSeconds; none when
  // it could not be reaped (it stays ours until the destructor tries again).
  std::optional<Termination> stop(double graceSeconds = 0);
  // Gives it `graceSeconds` to end on its own, then asks it to end (SIGTERM), kills it when it has not
  // ended kTermSeconds later and reaps it; none when it could not be reaped.
  std::optional<Termination> terminate(double graceSeconds = 0);

 private:
  Subprocess(UniqueFd pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}

  UniqueFd pidfd_;
  pid_t pid_ = -1;
};

}  // namespace qv
