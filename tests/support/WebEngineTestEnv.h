#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TestHome.h"

namespace qv::test {

// The process environment a Qt WebEngine test needs, set before the first QApplication: a private home
// whose NSS database trusts the stand-in's test CA (as a user's machine trusts its CAs; the product has no
// switch for it), host rules that send every "*.localhost" name to the stand-in's port, and Qt's offscreen
// platform (the engine renders there without an X server). Free of Qt itself, so the shared test support
// stays free of it too.
class WebEngineTestEnv {
 public:
  struct Options {
    std::vector<std::filesystem::path> caFiles;  // the CAs the engine is to trust
    int port = -1;                               // where "*.localhost" goes; none when -1
  };

  // Null when the environment cannot be made (certutil missing, for instance); `why` then says why.
  static std::unique_ptr<WebEngineTestEnv> make(const Options& options, std::string* why = nullptr);

  const std::filesystem::path& home() const { return home_.path(); }

 private:
  WebEngineTestEnv() = default;
  TempFolder home_{"qv-webengine-home"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace qv::test
