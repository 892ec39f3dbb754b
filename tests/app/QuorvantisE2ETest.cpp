// The real executable: its settings check, its setup window under Xvfb and its quit before sign-in.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ClientE2E.h"

namespace qv {
namespace {

using test::drainFd;
using ::testing::HasSubstr;

const std::string kExecutable = QV_QUORVANTIS_EXECUTABLE;

std::string logText(const std::filesystem::path& dataHome) {
  return test::clientLogText(dataHome / "Quorvantis");
}

class QuorvantisE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kExecutable))
      GTEST_SKIP() << "the executable was not built: " << kExecutable;
  }

  // Starts the program through a shell that joins its standard error to its standard output.
  std::optional<test::ChildProcess> start(const std::string& display, int& outputFd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    auto child =
        test::ChildProcess::spawn({"/bin/sh", "-c", "exec \"$0\" 2>&1", kExecutable}, display, ends[1]);
    ::close(ends[1]);
    outputFd = ends[0];
    return child;
  }

  test::TempHome home_{"qv-app-e2e"};
};

TEST_F(QuorvantisE2ETest, AMissingSettingsFileEndsTheProgramWithItsMessage) {
  const test::ScopedEnv settings("QUORVANTIS_SETTINGS", (home_.root() / "missing.json").string());
  int output = -1;
  auto child = start("", output);
  ASSERT_TRUE(child);
  const auto status = child->wait(60);
  const std::string text = drainFd(output);
  ::close(output);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_NE(*status, 0);
  EXPECT_THAT(text, HasSubstr("missing.json"));
  EXPECT_TRUE(logText(home_.data()).empty()) << "nothing happens before the settings are read";
}

TEST_F(QuorvantisE2ETest, ItShowsTheSetupWindowAndEndsAtOnceOnSigtermBeforeSignIn) {
  std::string why;
  auto backend = test::StandinBackend::start(&why);
  if (!backend) GTEST_SKIP() << why;
  auto xvfb = test::XvfbServer::start(&why);
  if (!xvfb) GTEST_SKIP() << why;
  const auto settingsFile = home_.root() / "settings.json";
  {
    std::ofstream out(settingsFile);
    out << R"({"backendBaseUrl":")" << backend->baseUrl()
        << R"(","webClientHost":"127.0.0.1","webSiteHost":"127.0.0.1","clientUser":"quorvantis-client",)"
        << R"("clientPassword":"test-password-not-secret","outboxKeyText":"test-outbox-key-text-1",)"
        << R"("outboxKeyFallbackText":"test-outbox-fallback1","bundleIdentifier":"dk.quorvantis.client",)"
        << R"("caFile":")" << backend->caFile().string() << R"("})";
  }
  const test::ScopedEnv settings("QUORVANTIS_SETTINGS", settingsFile.string());
  const test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");

  int output = -1;
  auto child = start(xvfb->display(), output);
  ASSERT_TRUE(child);
  ASSERT_TRUE(
      test::eventuallyReal([&] { return logText(home_.data()).find("Launch: v") != std::string::npos; }, 60))
      << drainFd(output);
  EXPECT_THAT(logText(home_.data()), HasSubstr("screenRecordingChecksDisabled=false"));
  // The setup window is on the screen under its title.
  ASSERT_TRUE(test::eventuallyReal(
      [&] {
        const auto found = xvfb->run({"xdotool", "search", "--name", "Gør klar til eksamen"}, 10);
        return found && *found == 0;
      },
      60));

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  const auto status = child->wait(30);
  const std::string text = drainFd(output);
  ::close(output);
  ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM: " << text;
  EXPECT_EQ(*status, 0) << text;
  EXPECT_THAT(logText(home_.data()), ::testing::Not(HasSubstr("Afslutning starter")));
}

}  // namespace
}  // namespace qv
