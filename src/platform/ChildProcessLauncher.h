#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Result.h"

namespace qv::platform {

// A started child process. Its output and its end are handed over on a thread of the child's own, which
// lives no longer than the handle: the last handle to go ends the child as terminate() does. Safe from
// any thread.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Not yet ended (and not yet reaped).
  virtual bool isRunning() const = 0;
  // Closes our end of its standard input (it then reads end of file). Again: nothing.
  virtual void closeInput() = 0;
  // Whether it ends on its own within `seconds` (its end then handed over).
  virtual bool waitForEnd(double seconds) = 0;
  // Ends it: closes its input, asks it to end and kills it when it has not ended shortly after; returns
  // once it has been reaped and its end handed over, within a few seconds. Never reaches another process
  // that took over its number. Not from its own handlers.
  virtual void terminate() = 0;
  // No more output is handed over once this returns; its end still is.
  virtual void detachOutput() = 0;
};

// Starts child processes with a pipe on their standard output (and, when asked, on their standard input),
// standard error on the null device; no other child inherits the pipes.
class ChildProcessLauncher {
 public:
  // Standard output as it comes, on the child's thread; once with nothing at its end.
  using OnOutput = std::function<void(std::string_view bytes)>;
  // The termination status (the exit code, or the number of the signal that ended it), on the child's
  // thread, after the last output.
  using OnExit = std::function<void(int status)>;

  struct Program {
    std::string executable;
    std::vector<std::string> arguments;  // after argv[0]
    bool inputPipe = false;              // else the null device
  };

  virtual ~ChildProcessLauncher() = default;
  // The running child, or why it could not be started.
  virtual Result<std::shared_ptr<ChildProcess>, std::string> launch(const Program& program, OnOutput onOutput,
                                                                    OnExit onExit) = 0;
};

}  // namespace qv::platform
