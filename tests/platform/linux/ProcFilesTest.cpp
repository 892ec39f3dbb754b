#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>  // program_invocation_short_name
#include <cmath>
#include <fstream>

#include "platform/linux/ProcFiles.h"
#include "runtime/Clock.h"
#include "support/TestHome.h"

namespace qv::platform::procfs {
namespace {

TEST(ProcFilesTest, StartTicksCountsFieldsAfterTheLastParenthesis) {
  struct Case {
    const char* name;
    std::string stat;
    std::optional<std::uint64_t> ticks;
  };
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21\n";
  const std::vector<Case> cases = {
      {"plain", "123 (bash)" + tail, 987654},
      {"a name with blanks and parentheses", "123 (a) b (c) d)" + tail, 987654},
      {"a name that fakes fields", "123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 111 )" + tail,
       987654},
      {"last field without line feed", "1 (init) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42", 42},
      {"too short", "1 (init) S 1 2 3", std::nullopt},
      {"no parenthesis", "1 init S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42", std::nullopt},
      {"not a number", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4x2 0", std::nullopt},
      {"negative", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 0", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startTicks(c.stat), c.ticks);
  }
}

TEST(ProcFilesTest, BootTimeAndFlatpakIDs) {
  EXPECT_EQ(bootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  EXPECT_EQ(bootTime("cpu 1 2 3\nprocesses 5\n"), std::nullopt);
  EXPECT_EQ(bootTime("btime x\n"), std::nullopt);

  struct Case {
    const char* cgroup;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.mozilla.firefox-4711.scope\n",
       "org.mozilla.firefox"},
      {"1:name=systemd:/user.slice/app-flatpak-com.google.Chrome-12.scope\n0::/x\n", "com.google.Chrome"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
      {"0::/app.slice/app-flatpak-org.example.App-abc.scope\n", std::nullopt},
      {"0::/app.slice/app-flatpak-noDots-12.scope\n", std::nullopt},
      {"0::/app.slice/app-flatpak-org.evil/../x-12.scope\n", std::nullopt},
      {"0::/app.slice/app-flatpak-org.ev il.App-12.scope\n", std::nullopt},
      {"0::/app.slice/app-flatpak-org.example.App-12\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(flatpakID(c.cgroup), c.id);
  }
}

TEST(ProcFilesTest, ThisProcessIsReadAndImpossibleProcessesAreNot) {
  const auto self = static_cast<std::int64_t>(getpid());
  EXPECT_TRUE(processExists(self));
  const auto started = processStartTime(self);
  ASSERT_TRUE(started);
  // Started before now, and not long before (a loaded machine may take a while to get here).
  EXPECT_LE(started->unixTime(), wallNow().unixTime() + 1);
  EXPECT_GT(started->unixTime(), wallNow().unixTime() - 3600);
  const auto exe = executableName(self);
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, program_invocation_short_name);  // the test program's own name, as it was started

  for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, kMaxPid + 1, std::int64_t{1} << 40}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(processStartTime(pid));
    EXPECT_FALSE(executableName(pid));
  }
}

TEST(ProcFilesTest, ReadsAreBoundedAndAFakeProcTreeIsReadDefensively) {
  test::TempHome home;
  const auto proc = home.root() / "proc";
  std::filesystem::create_directories(proc / "77");
  std::ofstream(proc / "stat") << "cpu 1\nbtime 1000\n";
  std::ofstream(proc / "77" / "stat")
      << "77 (evil) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " << sysconf(_SC_CLK_TCK) * 5 << " 0\n";
  std::ofstream(proc / "77" / "comm") << "evil\r\nname\n";
  const auto started = processStartTime(77, proc);
  ASSERT_TRUE(started);
  EXPECT_DOUBLE_EQ(started->unixTime(), 1005);
  EXPECT_EQ(executableName(77, proc), "evilname");

  std::ofstream(proc / "big") << std::string(100000, 'x');
  EXPECT_EQ(readSmallFile(proc / "big", 10)->size(), 10u);
  EXPECT_FALSE(readSmallFile(proc / "missing", 10));
  EXPECT_FALSE(processStartTime(78, proc));
}

}  // namespace
}  // namespace qv::platform::procfs
