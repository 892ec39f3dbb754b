#pragma once

#include "platform/ChildProcessLauncher.h"

namespace qv::platform::proc {

// Children on runtime's Subprocess: the pipes are close-on-exec in this process, a watcher thread of each
// child's own hands over its output and its end and is joined when the child is ended, and the process is
// addressed through a pidfd.
class SubprocessLauncher final : public ChildProcessLauncher {
 public:
  Result<std::shared_ptr<ChildProcess>, std::string> launch(const Program& program, OnOutput onOutput,
                                                            OnExit onExit) override;
};

}  // namespace qv::platform::proc
