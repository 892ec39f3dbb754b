#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/X11DisplayCapture.h"
#include "platform/linux/X11ScreenCaptureAccess.h"
#include "runtime/Clock.h"
#include "support/Eventually.h"
#include "support/SharedMemorySegments.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

// Continues the stopped server when the test ends, whatever its assertions did.
class ResumeStalledServer {
 public:
  explicit ResumeStalledServer(pid_t pid) : pid_(pid) {}
  ~ResumeStalledServer() { ::kill(pid_, SIGCONT); }
  ResumeStalledServer(const ResumeStalledServer&) = delete;
  ResumeStalledServer& operator=(const ResumeStalledServer&) = delete;

 private:
  pid_t pid_;
};

// A server stopped with SIGSTOP keeps its connections open and answers nothing: each service's call
// fails at its deadline, later calls fail at once while it stays stopped, and the service works again
// once the server continues.
TEST(X11StalledServerTest, EachCallFailsAtItsDeadlineAndWorksAgainWhenTheServerContinues) {
  std::string why;
  const auto server = test::XvfbServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  // One of each per case: a stalled connection fails every later call of its owner at once.
  X11DisplayCapture lister(X11DisplayCapture::Options{server->display(), true});
  X11DisplayCapture capture(X11DisplayCapture::Options{server->display(), true});
  X11DisplayCapture captureWithoutShm(X11DisplayCapture::Options{server->display(), false});
  X11ScreenCaptureAccess access(server->display());
  const auto ids = capture.displayIDs();
  ASSERT_FALSE(ids.empty());
  ASSERT_FALSE(captureWithoutShm.displayIDs().empty());

  struct Case {
    const char* name;
    double deadline;
    std::function<bool()> works;
  };
  const std::vector<Case> cases = {
      {"display list", X11DisplayCapture::kReplySeconds, [&] { return !lister.displayIDs().empty(); }},
      {"capture through shared memory", X11DisplayCapture::kReplySeconds,
       [&] { return capture.capture(ids.front()).has_value(); }},
      {"capture through GetImage", X11DisplayCapture::kReplySeconds,
       [&] { return captureWithoutShm.capture(ids.front()).has_value(); }},
      {"capture check", X11ScreenCaptureAccess::kReplySeconds,
       [&] { return access.checkCapture().kind == CaptureCheck::Kind::granted; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.works());
  }

  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  const ResumeStalledServer resume(server->pid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double began = uptimeNow();
    EXPECT_FALSE(c.works());
    double took = uptimeNow() - began;
    EXPECT_GE(took, c.deadline - 0.05);
    EXPECT_LT(took, c.deadline + 3);  // wide: a loaded machine
    // No new connection to a server that does not answer, and no second wait.
    began = uptimeNow();
    EXPECT_FALSE(c.works());
    took = uptimeNow() - began;
    EXPECT_LT(took, c.deadline / 2);
  }

  ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(test::eventually(c.works, 30));
  }
  // The segment whose attachment went unanswered is given back too, once the server has caught up.
  EXPECT_TRUE(test::eventually([] { return test::sharedMemorySegmentsOf(::getpid()) == 0; }, 30));
}

}  // namespace
}  // namespace qv::platform::x11
