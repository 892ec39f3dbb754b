#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/DurableFile.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-durable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root, error);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root;
};

TEST_F(DurableFileTest, ReplacesTheFileWholeWithTheGivenMode) {
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
  };
  const Case cases[] = {
      {"small", "{\"a\": 1}", 0600},
      {"empty", "", 0600},
      {"several megabytes", std::string(3 * 1024 * 1024 + 7, 'x'), 0640},
      {"binary", std::string("a\0b\xff", 4), 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / "store.json";
    put(file, "old contents");
    // A reader that opened the old file keeps reading it whole: the new file replaces it by name and is
    // never written in place.
    std::ifstream reader(file, std::ios::binary);
    auto written = writeFileDurably(file, c.contents, c.mode);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read(file), c.contents);
    std::stringstream old;
    old << reader.rdbuf();
    EXPECT_EQ(old.str(), "old contents");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(entries(root), std::vector<std::string>{"store.json"});  // no temporary file left
  }
}

TEST_F(DurableFileTest, CreatesAMissingFileDespiteTheUmask) {
  const mode_t previous = ::umask(0077);
  auto written = writeFileDurably(root / "new", "n", 0644);
  ::umask(previous);
  ASSERT_TRUE(written.ok()) << written.error();
  struct stat info {};
  ASSERT_EQ(::stat((root / "new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(DurableFileTest, FailureLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    fs::path target;  // relative to root
    std::string reason;
  };
  const Case cases[] = {
      {"folder missing", "missing/store.json", "No such file or directory"},
      {"folder is a file", "plain/store.json", "Not a directory"},
      {"target is a folder", "folder", "Is a directory"},
  };
  put(root / "plain", "the old file");
  fs::create_directory(root / "folder");
  put(root / "folder" / "inside", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root / c.target;
    auto written = writeFileDurably(target, "new contents", 0600);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find(target.string()), std::string::npos) << written.error();
    EXPECT_NE(written.error().find(c.reason), std::string::npos) << written.error();
    EXPECT_EQ(written.error().find("new contents"), std::string::npos);
    EXPECT_EQ(entries(root), (std::vector<std::string>{"folder", "plain"}));
    EXPECT_EQ(entries(root / "folder"), std::vector<std::string>{"inside"});
    EXPECT_EQ(read(root / "plain"), "the old file");
  }
}

TEST_F(DurableFileTest, AWriteThatFailsHalfwayRemovesItsTemporaryFile) {
  const fs::path file = root / "store.json";
  put(file, "old contents");
  // A file size limit makes the write fail part way, as a full disk would.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = writeFileDurably(file, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousHandler);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
  EXPECT_EQ(read(file), "old contents");
  EXPECT_EQ(entries(root), std::vector<std::string>{"store.json"});
}

TEST(DurableWriteTemporaryTest, OnlyTheWritersOwnTemporaryNamesAreRecognised) {
  struct NameCase {
    const char* name;
    bool temporary;
  };
  for (const auto& c : std::vector<NameCase>{{".0a1b.qvoff.4242.0.tmp", true},
                                             {".session.4242.3.tmp", true},
                                             {".a.b.c.1.22.tmp", true},
                                             {"0a1b.qvoff.4242.0.tmp", false},  // not hidden
                                             {".notes.tmp", false},
                                             {".notes.4242.tmp", false},  // no counter
                                             {".4242.0.tmp", false},      // no file name
                                             {".x.42a.0.tmp", false},
                                             {".x.42..tmp", false},
                                             {".x.42.0.part", false},
                                             {".tmp", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDurableWriteTemporary(c.name), c.temporary);
  }
}

}  // namespace
}  // namespace qv
