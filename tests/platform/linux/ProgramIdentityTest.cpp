#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/linux/ExecutableContent.h"
#include "platform/linux/ProgramIdentity.h"
#include "runtime/UniqueFd.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/Xvfb.h"

namespace qv::platform::identity {
namespace {

namespace fs = std::filesystem;

// Real programs of the system: their build IDs differ.
constexpr const char* kProgram = "/usr/bin/sleep";
constexpr const char* kOtherProgram = "/usr/bin/true";
constexpr const char* kThirdProgram = "/usr/bin/echo";

UniqueFd openForReading(const fs::path& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

void copyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// Flips the file's last byte, which no ELF header or note holds: same size and build ID, other content.
void flipLastByte(const fs::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(-1, std::ios::end);
  const char last = static_cast<char>(file.get());
  file.seekp(-1, std::ios::end);
  file.put(static_cast<char>(last ^ 0x5A));
}

// A package that installs a browser program and its desktop entry, listed as dpkg lists it.
struct PackagedBrowser {
  test::TempFolder root{"qv-identity"};
  fs::path lists = root / "info";
  fs::path program = root / "usr/lib/browser/browser";
  fs::path home = root / "home";

  PackagedBrowser() {
    fs::create_directories(lists);
    fs::create_directories(home);
    copyProgram(kProgram, program);
    std::ofstream(lists / "browser.list")
        << "/.\n"
        << program.parent_path().string() << "\n"
        << program.string() << "\n/usr/share/applications/org.example.Browser.desktop\n";
  }
};

TEST(ProgramIdentityTest, AProgramFilesBuildIDAndDigestComeFromItsContent) {
  PackagedBrowser p;
  const auto copy = p.home / "notes";
  copyProgram(p.program, copy);
  const UniqueFd original = openForReading(p.program);
  const UniqueFd copied = openForReading(copy);
  const UniqueFd other = openForReading(kOtherProgram);
  const auto size = fs::file_size(copy);

  const auto id = content::buildID(original.get());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 20u);  // GNU ld's SHA-1 build ID
  EXPECT_EQ(content::buildID(copied.get()), id);
  EXPECT_NE(content::buildID(other.get()), id);
  EXPECT_EQ(content::sha256(copied.get(), size, size), content::sha256(original.get(), size, size));
  EXPECT_FALSE(content::sha256(copied.get(), size, size - 1));      // above the limit: not read
  EXPECT_FALSE(content::sha256(copied.get(), size + 1, size + 1));  // shorter than said

  flipLastByte(copy);
  const UniqueFd forged = openForReading(copy);
  EXPECT_EQ(content::buildID(forged.get()), id);
  EXPECT_NE(content::sha256(forged.get(), size, size), content::sha256(original.get(), size, size));

  struct NotAProgram {
    const char* name;
    std::string bytes;
  };
  const std::vector<NotAProgram> others = {
      {"a script", "#!/bin/sh\nexec sleep 1\n"},
      {"only the ELF magic",
       "\x7F"
       "ELF"},
      {"a header cut short", std::string("\x7F"
                                         "ELF\x02\x01\x01",
                                         7) +
                                 std::string(20, '\0')},
      {"empty", ""},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    const auto path = p.home / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const UniqueFd fd = openForReading(path);
    EXPECT_FALSE(content::buildID(fd.get()));
  }
}

TEST(ProgramIdentityTest, APackagedProgramIsKnownWhereverItIsAndWhateverItIsCalled) {
  PackagedBrowser p;
  packages::PackageDesktopIndex packageIndex(p.lists);
  ProgramIdentityIndex index(packageIndex, nullptr, {geteuid(), std::uint64_t{1} << 30});
  const std::optional<std::string> browser = "org.example.Browser";

  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the file the process would run
    std::string kernelPath;          // what the kernel names it; empty: the file's own path
    bool ownNamespace;
    std::optional<std::string> id;
  };
  const auto copyTo = [&](const char* name) {
    return [&p, name] {
      copyProgram(p.program, p.home / name);
      return p.home / name;
    };
  };
  const std::vector<Case> cases = {
      {"at its place", [&] { return p.program; }, "", false, browser},
      {"copied and renamed", copyTo("notes"), "", false, browser},
      {"hard-linked and renamed",
       [&] {
         fs::create_hard_link(p.program, p.home / "linked");
         return p.home / "linked";
       },
       "", false, browser},
      {"a copy with the build ID kept and other content",
       [&] {
         copyProgram(p.program, p.home / "forged");
         flipLastByte(p.home / "forged");
         return p.home / "forged";
       },
       "", false, std::nullopt},
      {"a copy one byte longer",
       [&] {
         copyProgram(p.program, p.home / "longer");
         std::ofstream(p.home / "longer", std::ios::app | std::ios::binary) << '\0';
         return p.home / "longer";
       },
       "", false, std::nullopt},
      {"another program", [&] { return fs::path(kOtherProgram); }, "", false, std::nullopt},
      {"another program shown at the package's path from another namespace",
       [&] { return fs::path(kOtherProgram); }, p.program.string(), false, std::nullopt},
      {"in our namespace the kernel's path is where the program lies",
       [&] { return fs::path(kOtherProgram); }, p.program.string(), true, browser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.make();
    const UniqueFd fd = openForReading(file);
    ASSERT_TRUE(fd);
    const std::string path = c.kernelPath.empty() ? file.string() : c.kernelPath;
    EXPECT_EQ(index.desktopIDOfFile(fd.get(), path, c.ownNamespace), c.id);
    // Asked again, the kept answer is the same.
    EXPECT_EQ(index.desktopIDOfFile(fd.get(), path, c.ownNamespace), c.id);
  }

  // A recognised copy made another program, size kept: its new version is looked at afresh.
  const auto notes = p.home / "notes";
  flipLastByte(notes);
  const UniqueFd changed = openForReading(notes);
  EXPECT_EQ(index.desktopIDOfFile(changed.get(), notes.string(), false), std::nullopt);
}

TEST(ProgramIdentityTest, OnlyTrustedPackageFilesAndBoundedDigestsCount) {
  struct Case {
    const char* name;
    ProgramIdentityIndex::Options options;
    fs::perms packagedMode;
    std::optional<std::string> id;
  };
  const auto normal = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  const std::uint64_t enough = std::uint64_t{1} << 30;
  const std::vector<Case> cases = {
      {"trusted", {geteuid(), enough}, normal, "org.example.Browser"},
      {"owned by someone else", {geteuid() + 1, enough}, normal, std::nullopt},
      {"writable by others", {geteuid(), enough}, normal | fs::perms::others_write, std::nullopt},
      {"writable by the group", {geteuid(), enough}, normal | fs::perms::group_write, std::nullopt},
      {"not executable", {geteuid(), enough}, fs::perms::owner_read | fs::perms::owner_write, std::nullopt},
      {"too large to digest", {geteuid(), 1024}, normal, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackagedBrowser p;
    fs::permissions(p.program, c.packagedMode);
    copyProgram(p.program, p.home / "notes");
    packages::PackageDesktopIndex packageIndex(p.lists);
    ProgramIdentityIndex index(packageIndex, nullptr, c.options);
    const UniqueFd fd = openForReading(p.home / "notes");
    EXPECT_EQ(index.desktopIDOfFile(fd.get(), (p.home / "notes").string(), false), c.id);
  }
}

// A program that no package installed but that a system desktop entry starts.
TEST(ProgramIdentityTest, AProgramThatASystemEntryStartsIsKnownByItsContent) {
  PackagedBrowser p;
  const auto applications = p.root / "applications";
  const auto tool = p.root / "opt/tool/tool";
  const auto viewer = p.root / "opt/viewer bin/viewer";
  fs::create_directories(applications);
  copyProgram(kOtherProgram, tool);
  copyProgram(p.program, viewer);  // the browser's content: its package names it first
  std::ofstream(applications / "org.example.Tool.desktop")
      << "[Desktop Entry]\nName=Tool\nExec=" << tool.string() << " --open %U\n";
  std::ofstream(applications / "org.example.Viewer.desktop")
      << "[Desktop Entry]\nName=Viewer\nExec=\"" << viewer.string() << "\" %f\n";
  // A launcher of the system's, and a program that two entries start: neither names an application.
  std::ofstream(applications / "org.example.Env.desktop") << "[Desktop Entry]\nExec=env A=1 tool\n";
  const auto shared = p.root / "opt/shared/launcher";
  copyProgram(kThirdProgram, shared);
  std::ofstream(applications / "org.example.One.desktop")
      << "[Desktop Entry]\nExec=" << shared.string() << "\n";
  std::ofstream(applications / "org.example.Two.desktop")
      << "[Desktop Entry]\nExec=" << shared.string() << "\n";
  packages::PackageDesktopIndex packageIndex(p.lists);
  desktop::DesktopEntryIndex entries({applications});
  ProgramIdentityIndex index(packageIndex, &entries, {geteuid(), std::uint64_t{1} << 30});

  struct Case {
    fs::path original;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {tool, "org.example.Tool"},     {viewer, "org.example.Browser"}, {p.program, "org.example.Browser"},
      {"/usr/bin/env", std::nullopt}, {shared, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    copyProgram(c.original, p.home / "notes");
    const UniqueFd fd = openForReading(p.home / "notes");
    EXPECT_EQ(index.desktopIDOfFile(fd.get(), (p.home / "notes").string(), false), c.id);
    fs::remove(p.home / "notes");
  }
}

// The front-application and process sensors ask from their own queues at once.
TEST(ProgramIdentityTest, AnswersFromManyThreadsAtOnce) {
  PackagedBrowser p;
  copyProgram(p.program, p.home / "notes");
  copyProgram(kOtherProgram, p.home / "other");
  packages::PackageDesktopIndex packageIndex(p.lists);
  ProgramIdentityIndex index(packageIndex, nullptr, {geteuid(), std::uint64_t{1} << 30});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto file = p.home / (t % 2 == 0 ? "notes" : "other");
      const std::optional<std::string> expected =
          t % 2 == 0 ? std::optional<std::string>("org.example.Browser") : std::nullopt;
      for (int i = 0; i < 50; ++i) {
        const UniqueFd fd = openForReading(file);
        if (index.desktopIDOfFile(fd.get(), file.string(), false) != expected) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProgramIdentityTest, ARunningCopyIsKnownFromItsProcess) {
  PackagedBrowser p;
  copyProgram(p.program, p.home / "notes");
  auto child = test::ChildProcess::spawn({(p.home / "notes").string(), "60"});
  ASSERT_TRUE(child);
  packages::PackageDesktopIndex packageIndex(p.lists);
  ProgramIdentityIndex index(packageIndex, nullptr, {geteuid(), std::uint64_t{1} << 30});
  // Until the child has started the program it still runs ours.
  const auto exe = "/proc/" + std::to_string(child->pid()) + "/exe";
  ASSERT_TRUE(test::eventually([&] {
    std::error_code error;
    return fs::read_symlink(exe, error) == p.home / "notes";
  }));
  EXPECT_EQ(index.desktopIDOf(child->pid(), "/proc"), "org.example.Browser");
  EXPECT_EQ(index.desktopIDOf(getpid(), "/proc"), std::nullopt);
  child->stop();
}

}  // namespace
}  // namespace qv::platform::identity
