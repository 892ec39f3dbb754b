// The resume check against a private X server that stops for 5 s while it is asked, on the production
// runtime. Waits have wide ceilings: CI machines are shared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "permissions/PermissionsTestSupport.h"
#include "permissions/ResumeScreenRecordingCheck.h"
#include "platform/linux/X11ScreenCaptureAccess.h"
#include "runtime/Clock.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/Xvfb.h"

namespace qv {
namespace {

using Verdict = ResumeScreenRecordingCheck::Verdict;
using ::testing::HasSubstr;

// Continues the stopped server when the test ends, whatever its assertions did.
class ContinueServerAtEnd {
 public:
  explicit ContinueServerAtEnd(pid_t pid) : pid_(pid) {}
  ~ContinueServerAtEnd() { ::kill(pid_, SIGCONT); }
  ContinueServerAtEnd(const ContinueServerAtEnd&) = delete;
  ContinueServerAtEnd& operator=(const ContinueServerAtEnd&) = delete;

 private:
  pid_t pid_;
};

// The state letter of a process (field 3 of /proc/PID/stat): 'T' once it is stopped.
char processState(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(ResumeScreenRecordingCheckIntegrationTest, AFiveSecondStallOfTheXServerIsWaitedForAndGranted) {
  constexpr double kStall = 5;
  std::string why;
  const auto server = test::XvfbServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  test::TempHome home{"qv-resume-stall"};
  test::PrivateLog log{home.root() / "log"};
  auto access = std::make_shared<platform::x11::X11ScreenCaptureAccess>(server->display());
  // The connection is open, as the checks before the launch's resume leave it.
  ASSERT_EQ(access->checkCapture().kind, platform::CaptureCheck::Kind::granted);
  auto probe = std::make_shared<ScreenRecordingProbe>(ScreenRecordingProbe::Dependencies{
      access, std::make_shared<test::FakeScreenLockState>(), log.get(), "6.1.0"});

  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  const ContinueServerAtEnd atEnd(server->pid());
  ASSERT_TRUE(test::eventually([&] { return processState(server->pid()) == 'T'; }, 30));
  auto queue = SerialQueue::make("test.resume.check");
  const DelayedTask continueServer =
      queue->asyncAfter(kStall, [pid = server->pid()] { ::kill(pid, SIGCONT); });
  const double began = uptimeNow();
  auto verdicts = std::make_shared<test::Collected<Verdict>>();
  ResumeScreenRecordingCheck::Dependencies deps;
  deps.probe = [probe](std::function<void(std::optional<bool>)> done) { probe->isAllowed(std::move(done)); };
  deps.preflight = [access] { return ResumeScreenRecordingCheck::quickAnswer(*access); };
  deps.queue = queue;
  deps.totalSeconds = 60;  // wide: the stall ends long before, even on a loaded machine
  ResumeScreenRecordingCheck::run(std::move(deps), [verdicts](Verdict verdict) { verdicts->add(verdict); });

  ASSERT_TRUE(test::eventually([&] { return !verdicts->all().empty(); }, 90));
  const double took = uptimeNow() - began;
  EXPECT_EQ(verdicts->all().front(), Verdict::granted);
  EXPECT_GE(took, kStall - 0.5);  // the answer waited for the server
  EXPECT_LT(took, 55);
  EXPECT_THAT(log.text(), HasSubstr("Skærmoptagelse kunne ikke aflæses (X11 "));
}

}  // namespace
}  // namespace qv
