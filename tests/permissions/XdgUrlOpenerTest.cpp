#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/XdgUrlOpener.h"
#include "support/TestHome.h"

namespace qv::platform::xdg {
namespace {

namespace fs = std::filesystem;

// A stand-in for xdg-open that writes its argument count and arguments into a FIFO the test reads.
class XdgUrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = folder_ / "args";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    script_ = folder_ / "xdg-open";
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << fifo_.string() << "'\n";
    fs::permissions(script_, fs::perms::owner_all);
  }

  // What the stand-in received; empty when it did not write within a generous guard time.
  std::string received() {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return {};
    std::string text;
    char buffer[512];
    bool writerSeen = false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;  // guard against a hung test only
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        writerSeen = true;
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 && writerSeen) {
        break;  // the writer closed
      }
    }
    ::close(fd);
    return text;
  }

  test::TempFolder folder_{"qv-xdg"};
  fs::path fifo_;
  fs::path script_;
};

TEST_F(XdgUrlOpenerTest, PassesTheAddressAsOneArgumentWithoutAShell) {
  XdgUrlOpener opener(script_.string());
  const std::string url = "https://example.com/a b;$(touch x)&c='d'";
  ASSERT_TRUE(opener.open(url));
  EXPECT_EQ(received(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(folder_ / "x"));
}

TEST_F(XdgUrlOpenerTest, RefusesSettingsPanesAndOptionLikeAddresses) {
  XdgUrlOpener opener(script_.string());
  for (const std::string url :
       {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
        "X-Apple.SystemPreferences:com.apple.preference.security?Privacy_ListenEvent", "", "--version"}) {
    EXPECT_FALSE(opener.open(url)) << url;
  }
}

TEST_F(XdgUrlOpenerTest, AMissingProgramIsReportedAsNotOpened) {
  XdgUrlOpener opener((folder_ / "no-such-program").string());
  EXPECT_FALSE(opener.open("https://example.com/"));
}

}  // namespace
}  // namespace qv::platform::xdg
