#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/TerminalLauncher.h"

namespace qv::test {

// Records the scripts it is asked to open and answers with `answer`. One thread at a time.
class FakeTerminalLauncher final : public platform::TerminalLauncher {
 public:
  Opened open(const std::filesystem::path& script) override {
    scripts.push_back(script);
    return answer;
  }

  Opened answer{Opened::Outcome::started, "/fake/terminal"};
  std::vector<std::filesystem::path> scripts;
};

}  // namespace qv::test
