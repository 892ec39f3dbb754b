#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/X11ClientProcesses.h"
#include "platform/linux/X11DisplayCapture.h"
#include "platform/linux/X11Workspace.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  // A path, or an abstract name when it begins with '\0'.
  static UnixAddress of(const std::string& name) {
    UnixAddress out;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, name.data(), std::min(name.size(), sizeof out.address.sun_path - 1));
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] ? 1 : 0));
    return out;
  }
};

// A socket relay in a process of its own, as a student would put in front of the desktop's server: every
// connection accepted on its socket is carried to the server over a connection of its own.
class RelayProcess {
 public:
  // Null when the name is taken.
  static std::unique_ptr<RelayProcess> start(const UnixAddress& listen, const UnixAddress& upstream) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return nullptr;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&listen.address), listen.length) != 0 ||
        ::listen(listener, 8) != 0) {
      ::close(listener);
      return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid == 0) pump(listener, upstream);  // never returns
    ::close(listener);
    if (pid < 0) return nullptr;
    return std::unique_ptr<RelayProcess>(new RelayProcess(pid));
  }
  ~RelayProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  explicit RelayProcess(pid_t pid) : pid_(pid) {}

  // In the forked child: system calls only, nothing allocated.
  [[noreturn]] static void pump(int listener, const UnixAddress& upstream) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    constexpr int kPairs = 8;
    pollfd fds[1 + 2 * kPairs];
    fds[0] = {listener, POLLIN, 0};
    for (int i = 1; i < 1 + 2 * kPairs; ++i) fds[i] = {-1, POLLIN, 0};
    char buffer[16384];
    for (;;) {
      if (::poll(fds, 1 + 2 * kPairs, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int slot = 1;
        while (slot < 1 + 2 * kPairs && fds[slot].fd >= 0) slot += 2;
        if (accepted >= 0 && up >= 0 && slot < 1 + 2 * kPairs &&
            ::connect(up, reinterpret_cast<const sockaddr*>(&upstream.address), upstream.length) == 0) {
          fds[slot].fd = accepted;
          fds[slot + 1].fd = up;
        } else {
          ::close(accepted);
          ::close(up);
        }
      }
      for (int i = 1; i < 1 + 2 * kPairs; ++i) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        const int other = (i % 2 == 1) ? i + 1 : i - 1;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        bool ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
          const ssize_t w = ::write(fds[other].fd, buffer + done, static_cast<std::size_t>(n - done));
          ok = w > 0;
          done += w > 0 ? w : 0;
        }
        if (!ok) {
          ::close(fds[i].fd);
          ::close(fds[other].fd);
          fds[i].fd = fds[other].fd = -1;
        }
      }
    }
  }

  pid_t pid_;
};

class X11EveryDisplayIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    test::XvfbServer::Options options;
    options.extraArgs = {"-screen", "1", "1024x768x24"};
    server_ = test::XvfbServer::start(options, &why);
    if (!server_) GTEST_SKIP() << why;
    if (const auto missing = test::missingProgram({"xlogo", "xcalc"}); !missing.empty())
      GTEST_SKIP() << missing << " missing";
    painter_ = test::XcbPainter::connect(server_->display());
    ASSERT_TRUE(painter_);
    workspace_ = std::make_shared<X11Workspace>(
        X11Workspace::Options{server_->display(), std::vector<std::filesystem::path>{}, "/proc", "/nowhere"});
  }

  bool listed(std::int64_t pid) {
    for (const auto& app : workspace_->runningApplications()) {
      if (app.pid == pid) return true;
    }
    return false;
  }

  test::TempHome home_;
  std::unique_ptr<test::XvfbServer> server_;
  std::unique_ptr<test::XcbPainter> painter_;
  std::shared_ptr<X11Workspace> workspace_;
};

TEST_F(X11EveryDisplayIntegrationTest, TheSecondScreenIsCapturedAndItsFocusedWindowIsInFront) {
  auto second = test::XcbPainter::connect(server_->display() + ".1");
  ASSERT_TRUE(second);
  const xcb_window_t window = second->showWindow(40, 30, 200, 100, 0xFF0000);

  X11DisplayCapture capture(X11DisplayCapture::Options{server_->display(), true});
  const auto ids = capture.displayIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  const auto frame = capture.capture(ids[1]);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels.width, 1024);
  EXPECT_EQ(frame->pixels.height, 768);
  const std::uint8_t* red = frame->pixels.data + 50 * frame->pixels.stride + 100 * 4;
  EXPECT_EQ((std::vector<int>{red[0], red[1], red[2]}), (std::vector<int>{0, 0, 255}));  // BGRX

  xcb_set_input_focus(second->get(), XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
  second->sync();
  const auto front = workspace_->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, getpid());
}

// Programs that draw through another server on the machine, or through a relay to this one, are listed
// with the desktop's: found by their sockets, not by any server's records.
TEST_F(X11EveryDisplayIntegrationTest, ProgramsBehindRelaysAndOnOtherServersAreListed) {
  const std::string number = server_->display().substr(1);
  const auto upstream = UnixAddress::of("/tmp/.X11-unix/X" + number);
  std::unique_ptr<RelayProcess> onDisplayName;
  std::string relayDisplay;
  for (int k = 4000 + getpid() % 1000; !onDisplayName && k < 6000; ++k) {
    onDisplayName = RelayProcess::start(
        UnixAddress::of(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(k)), upstream);
    relayDisplay = ":" + std::to_string(k);
  }
  ASSERT_TRUE(onDisplayName);

  std::string why;
  auto other = test::XvfbServer::start(&why);
  ASSERT_TRUE(other) << why;

  struct Case {
    const char* name;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"a relay on an X display's abstract name", relayDisplay},
      {"another X server", other->display()},
  };
  std::vector<test::ChildProcess> programs;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto program = test::ChildProcess::spawn({"xcalc"}, testCase.display);
    ASSERT_TRUE(program);
    const pid_t pid = program->pid();
    programs.push_back(std::move(*program));
    EXPECT_TRUE(test::eventually([&] { return listed(pid); })) << "never listed";
  }
  for (auto& program : programs) EXPECT_FALSE(program.exited()) << "a program could not connect";
  EXPECT_TRUE(listed(onDisplayName->pid()));
}

TEST(X11ClientProcessesTest, DisplaySocketNames) {
  struct Case {
    std::string name;
    bool display;
  };
  const std::vector<Case> cases = {
      {"/tmp/.X11-unix/X0", true},
      {std::string(1, '\0') + "/tmp/.X11-unix/X12", true},
      {"/tmp/.X11-unix/X", false},
      {"/tmp/.X11-unix/X1a", false},
      {"/tmp/.X11-unix/X0/../X1", false},
      {"/run/user/1000/bus", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(X11ClientProcesses::isDisplaySocketName(c.name), c.display) << c.name;
  }
}

}  // namespace
}  // namespace qv::platform::x11
