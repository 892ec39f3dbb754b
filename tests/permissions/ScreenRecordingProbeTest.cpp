#include <gtest/gtest.h>

#include "permissions/PermissionsTestSupport.h"
#include "permissions/ScreenRecordingProbe.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using platform::CaptureCheck;

class ScreenRecordingProbeTest : public ::testing::Test {
 protected:
  using Answers = std::shared_ptr<test::Collected<std::optional<bool>>>;

  // Starts a question; its answers land in the returned list.
  Answers start() {
    auto answers = std::make_shared<test::Collected<std::optional<bool>>>();
    probe_.isAllowed([answers](std::optional<bool> allowed) { answers->add(allowed); });
    return answers;
  }
  // Asks and waits for everything that does not need time to pass.
  std::vector<std::optional<bool>> ask() {
    auto answers = start();
    rt_->runUntilIdle();
    return answers->all();
  }
  std::size_t lines(const std::string& text) { return test::linesWith(log_, text).size(); }

  test::TempHome home_{"qv-probe"};
  test::ScopedVirtualRuntime rt_;
  test::PrivateLog log_{home_.root() / "log"};
  std::shared_ptr<test::FakeScreenCaptureAccess> access_ = std::make_shared<test::FakeScreenCaptureAccess>();
  std::shared_ptr<test::FakeScreenLockState> lock_ = std::make_shared<test::FakeScreenLockState>();
  ScreenRecordingProbe probe_{{access_, lock_, log_.get(), "6.1.0-18-amd64"}};
};

TEST_F(ScreenRecordingProbeTest, ALockedScreenAnswersUnknownWithoutAskingAndTheNextCallAsksAgain) {
  lock_->setLocked(true);
  EXPECT_TRUE(probe_.isScreenLockedOrSaverRunning());
  EXPECT_EQ(ask(), std::vector<std::optional<bool>>{std::nullopt});
  EXPECT_EQ(access_->checkCount(), 0);
  EXPECT_EQ(lines("Skærmoptagelse"), 0u);

  lock_->setLocked(false);
  EXPECT_EQ(ask(), std::vector<std::optional<bool>>{true});
  EXPECT_EQ(access_->checkCount(), 1);
}

TEST_F(ScreenRecordingProbeTest, EachOutcomeOfTheCaptureQuestionGivesItsAnswerAndLine) {
  struct Case {
    const char* name;
    CaptureCheck check;
    std::optional<bool> answer;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"granted", CaptureCheck::granted(), true,
       "Skærmoptagelse: givet (ScreenCaptureKit, macOS 6.1.0-18-amd64)"},
      {"refused", CaptureCheck::declined(), false,
       "Skærmoptagelse: ikke givet (ScreenCaptureKit, macOS 6.1.0-18-amd64)"},
      {"other error", CaptureCheck::failed("X11", 11), std::nullopt,
       "Skærmoptagelse kunne ikke aflæses (X11 11); sidste svar bevares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenRecordingProbe probe({access_, lock_, log_.get(), "6.1.0-18-amd64"});  // nothing logged yet
    access_->setCheck(c.check);
    auto answers = std::make_shared<test::Collected<std::optional<bool>>>();
    probe.isAllowed([answers](std::optional<bool> allowed) { answers->add(allowed); });
    rt_->runUntilIdle();
    EXPECT_EQ(answers->all(), std::vector<std::optional<bool>>{c.answer});
    EXPECT_EQ(lines(c.line), 1u);
  }
  EXPECT_EQ(access_->preflightCount(), 0);
}

TEST_F(ScreenRecordingProbeTest, TheChangeLineIsWrittenOncePerChange) {
  ask();
  ask();
  EXPECT_EQ(lines("Skærmoptagelse: givet (ScreenCaptureKit"), 1u);
  access_->setCheck(CaptureCheck::declined());
  EXPECT_EQ(ask(), std::vector<std::optional<bool>>{false});
  ask();
  EXPECT_EQ(lines("Skærmoptagelse: ikke givet (ScreenCaptureKit"), 1u);
  // An unknown answer is no change: the next definite one is compared with the last written.
  access_->setCheck(CaptureCheck::failed("X11", 2));
  ask();
  access_->setCheck(CaptureCheck::declined());
  ask();
  EXPECT_EQ(lines("Skærmoptagelse: ikke givet"), 1u);
  access_->setCheck(CaptureCheck::granted());
  ask();
  EXPECT_EQ(lines("Skærmoptagelse: givet (ScreenCaptureKit"), 2u);
}

TEST_F(ScreenRecordingProbeTest, AHangingCaptureFallsBackAfterFourSecondsAndForGood) {
  access_->hold();
  access_->setPreflight(true);
  auto first = start();
  rt_->advance(3.9);
  EXPECT_TRUE(first->all().empty());
  rt_->advance(0.1);
  EXPECT_EQ(first->all(), std::vector<std::optional<bool>>{true});
  EXPECT_EQ(lines("Skærmoptagelse: ScreenCaptureKit svarer ikke; bruger CGPreflight fremover"), 1u);
  EXPECT_EQ(
      lines("Skærmoptagelse: givet (CGPreflight (ScreenCaptureKit svarede ikke), macOS 6.1.0-18-amd64)"), 1u);
  EXPECT_EQ(lines("Skærmoptagelse (macOS 6.1.0-18-amd64): CGPreflight=true, vinduesnavn fra andre: ingen"),
            1u);

  // The late answer of the abandoned question is dropped.
  access_->setCheck(CaptureCheck::declined());
  access_->release();
  rt_->runUntilIdle();
  EXPECT_EQ(first->all().size(), 1u);
  EXPECT_EQ(lines("ScreenCaptureKit, macOS"), 0u);

  // From now on the preflight answers at once, without the capture question.
  const int asked = access_->checkCount();
  access_->setPreflight(false);
  EXPECT_EQ(ask(), std::vector<std::optional<bool>>{false});
  EXPECT_EQ(access_->checkCount(), asked);
  EXPECT_EQ(lines("Skærmoptagelse: ikke givet (CGPreflight, macOS 6.1.0-18-amd64)"), 1u);
  EXPECT_EQ(lines("svarer ikke"), 1u);

  // The diagnostic summary is written only when it changes.
  ask();
  EXPECT_EQ(lines("CGPreflight=false, vinduesnavn fra andre: ingen"), 1u);
  access_->setWindowOwner("gedit");
  ask();
  EXPECT_EQ(lines("CGPreflight=false, vinduesnavn fra andre: gedit"), 1u);
  EXPECT_EQ(lines("Skærmoptagelse (macOS"), 3u);
}

// A stalled X server answers neither the capture question nor the preflight (the same round trip there).
TEST_F(ScreenRecordingProbeTest, AStalledDisplayServerGetsAnUnknownAnswerInBoundedTimeAndNoPileOfQuestions) {
  access_->stall();
  auto first = start();
  rt_->advance(1);
  auto second = start();
  // Each call: 4 s for the capture question, then 4 s for the preflight. The second call's time-out must
  // fire although the first call's fallback hangs on the display server.
  rt_->advance(7);
  EXPECT_EQ(first->all(), std::vector<std::optional<bool>>{std::nullopt});
  EXPECT_TRUE(second->all().empty());
  rt_->advance(1);
  EXPECT_EQ(second->all(), std::vector<std::optional<bool>>{std::nullopt});
  EXPECT_EQ(lines("Skærmoptagelse: ScreenCaptureKit svarer ikke; bruger CGPreflight fremover"), 2u);
  EXPECT_EQ(lines("Skærmoptagelse: givet"), 0u);

  // While those hang, a call answers unknown at once and asks nothing more of the server.
  const int checks = access_->checkCount();
  const int preflights = access_->preflightCount();
  EXPECT_EQ(ask(), std::vector<std::optional<bool>>{std::nullopt});
  EXPECT_EQ(access_->checkCount(), checks);
  EXPECT_EQ(access_->preflightCount(), preflights);

  // Once the server answers again, so does the probe: from the preflight, as after any time-out.
  access_->release();
  rt_->runUntilIdle();
  EXPECT_EQ(first->all().size(), 1u);
  EXPECT_EQ(ask(), std::vector<std::optional<bool>>{true});
  EXPECT_EQ(lines("Skærmoptagelse: givet (CGPreflight, macOS 6.1.0-18-amd64)"), 1u);
}

}  // namespace
}  // namespace qv
