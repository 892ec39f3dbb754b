#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/LoggerUtil.h"
#include "permissions/MissingPermission.h"
#include "permissions/SettingsPane.h"
#include "runtime/Clock.h"
#include "runtime/SerialQueue.h"
#include "support/FakeUrlOpener.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

class MissingPermissionTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime_->runUntilIdle(); }

  std::string logText() { return logger_.text(); }

  // Opens the pane and records, on the main queue, the uptime at which `opened` ran.
  void open(MissingPermission permission) {
    permission.openSettings(
        [this] {
          EXPECT_TRUE(mainQueue()->isCurrent());
          calls_.push_back(uptimeNow() - start_);
        },
        opener_, *logger_);
  }

  std::vector<double> calls() {
    return mainQueue()->syncResult([&] { return calls_; });
  }

  test::ScopedVirtualRuntime runtime_;
  test::TempHome home_{"qv-missing"};
  test::PrivateLog logger_{home_.root() / "logs"};
  test::FakeUrlOpener opener_;
  double start_ = uptimeNow();
  std::vector<double> calls_;  // touched on the main queue
};

TEST_F(MissingPermissionTest, OpensTheScreenCapturePaneAndCallsBackOnceAfterHalfASecond) {
  open(MissingPermission::screenRecording);
  EXPECT_EQ(opener_.calls(),
            std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"});
  runtime_->advance(0.49);
  EXPECT_TRUE(calls().empty());
  runtime_->advance(0.01);
  EXPECT_EQ(calls(), std::vector<double>{0.5});
  runtime_->advance(10);  // the 3-second deadline finds the callback done
  EXPECT_EQ(calls(), std::vector<double>{0.5});

  const std::string log = logText();
  EXPECT_NE(log.find("🟢 Pink ikon: åbner Systemindstillinger (skærmoptagelse)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("kunne ikke åbnes"), std::string::npos) << log;
}

TEST_F(MissingPermissionTest, AFailedOpenIsLoggedAndStillCallsBackOnce) {
  opener_.setDefaultAnswer(false);
  open(MissingPermission::keystroke);
  EXPECT_EQ(opener_.calls(),
            std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"});
  runtime_->advance(5);
  EXPECT_EQ(calls(), std::vector<double>{0.5});

  const std::string log = logText();
  EXPECT_NE(log.find("🟢 Pink ikon: åbner Systemindstillinger (tastetryk)"), std::string::npos) << log;
  EXPECT_NE(log.find("🔴 Systemindstillinger kunne ikke åbnes: "), std::string::npos) << log;
}

TEST_F(MissingPermissionTest, RepeatedOpensEachCallBackOnce) {
  open(MissingPermission::screenRecording);
  runtime_->advance(0.2);
  opener_.setDefaultAnswer(false);
  open(MissingPermission::keystroke);
  runtime_->advance(4);
  EXPECT_EQ(calls().size(), 2U);
  EXPECT_EQ(opener_.calls().size(), 2U);
}

// "Giv tilladelse" and "Mangler" open their panes this way: one that does not open leaves a line.
TEST_F(MissingPermissionTest, APaneThatCannotBeOpenedIsSaidInTheLog) {
  const std::string pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens);
    opener_.setDefaultAnswer(opens);
    EXPECT_EQ(openSettingsPane(pane, opener_, *logger_), opens);
    EXPECT_EQ(opener_.calls().back(), pane);
  }
  const std::string log = logText();
  EXPECT_EQ(log.find(kSettingsPaneFailureLine), log.rfind(kSettingsPaneFailureLine)) << log;
  EXPECT_NE(log.find(std::string("🔴 ") + kSettingsPaneFailureLine), std::string::npos) << log;
}

}  // namespace
}  // namespace qv
