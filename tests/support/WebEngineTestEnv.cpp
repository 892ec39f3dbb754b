#include "support/WebEngineTestEnv.h"

#include <unistd.h>

#include "support/TestHome.h"
#include "support/Xvfb.h"  // findProgram

namespace qv::test {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::unique_ptr<WebEngineTestEnv> WebEngineTestEnv::make(const Options& options, std::string* why) {
  auto fail = [why](std::string reason) -> std::unique_ptr<WebEngineTestEnv> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  if (findProgram("certutil").empty()) return fail("certutil not found (install libnss3-tools)");
  std::unique_ptr<WebEngineTestEnv> env(new WebEngineTestEnv());
  const fs::path home = env->home();
  const fs::path nssdb = home / ".pki" / "nssdb";
  std::error_code ec;
  fs::create_directories(nssdb, ec);
  if (ec) return fail("cannot make " + nssdb.string());
  const std::string db = "sql:" + nssdb.string();
  if (!runQuietly({"certutil", "-N", "-d", db, "--empty-password"}))
    return fail("certutil cannot make the NSS database");
  for (std::size_t i = 0; i < options.caFiles.size(); ++i) {
    const std::string nickname = i == 0 ? "quorvantis-test" : "quorvantis-test-" + std::to_string(i + 1);
    if (!runQuietly(
            {"certutil", "-A", "-d", db, "-t", "C,,", "-n", nickname, "-i", options.caFiles[i].string()})) {
      return fail("certutil cannot add the test CA " + options.caFiles[i].string());
    }
  }

  auto set = [&env](const std::string& name, const std::string& value) {
    env->env_.push_back(std::make_unique<ScopedEnv>(name, value));
  };
  set("HOME", home.string());
  set("XDG_CONFIG_HOME", (home / ".config").string());
  set("XDG_DATA_HOME", (home / ".local" / "share").string());
  set("XDG_CACHE_HOME", (home / ".cache").string());
  // No GPU on the offscreen platform, nor on the machines the tests run on.
  std::string flags = "--disable-gpu";
  // Names under .invalid never reach a resolver: nothing leaves the machine, and the lookup fails at once.
  flags += " --host-rules=\"MAP *.invalid ~NOTFOUND";
  if (options.port > 0) flags += ", MAP *.localhost 127.0.0.1:" + std::to_string(options.port);
  flags += "\"";
  set("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  // Chromium refuses to start its sandbox as root (containers, CI runners); elsewhere it stays on.
  if (geteuid() == 0) set("QTWEBENGINE_DISABLE_SANDBOX", "1");
  set("QT_QPA_PLATFORM", "offscreen");
  return env;
}

}  // namespace qv::test
