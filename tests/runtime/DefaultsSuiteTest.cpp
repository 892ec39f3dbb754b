#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/DefaultsSuite.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class DefaultsSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-defaults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    folder = DefaultsFolder::make(root / "quorvantis");
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root, error);
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The same folder as the next start of the program opens it.
  std::shared_ptr<DefaultsFolder> restarted() const { return DefaultsFolder::make(root / "quorvantis"); }

  fs::path root;
  std::shared_ptr<DefaultsFolder> folder;
};

TEST_F(DefaultsSuiteTest, InstancesOfOneSuiteShareTheirValues) {
  auto a = folder->suite("quorvantis");
  auto b = folder->suite("quorvantis");
  auto other = folder->suite("other");
  EXPECT_EQ(a->filePath(), root / "quorvantis" / "quorvantis.json");
  EXPECT_EQ(a->suiteName(), "quorvantis");
  a->set("count", 3);
  EXPECT_EQ(b->integer("count"), 3);
  EXPECT_FALSE(other->object("count").has_value());
  b->remove("count");
  EXPECT_FALSE(a->object("count").has_value());
}

TEST_F(DefaultsSuiteTest, TypedReads) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
    std::optional<bool> boolean;
    std::optional<std::string> string;
  };
  const Case cases[] = {
      {"integer", 42, 42, 42.0, std::nullopt, std::nullopt},
      {"negative integer", -7, -7, -7.0, std::nullopt, std::nullopt},
      {"integral double", 5.0, 5, 5.0, std::nullopt, std::nullopt},
      {"fraction", 5.5, std::nullopt, 5.5, std::nullopt, std::nullopt},
      {"too large", 18446744073709551615u, std::nullopt, 18446744073709551615.0, std::nullopt, std::nullopt},
      {"boolean", true, std::nullopt, std::nullopt, true, std::nullopt},
      {"string", "12", std::nullopt, std::nullopt, std::nullopt, "12"},
      {"null", nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"array", nlohmann::json::array({1}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  auto suite = folder->suite("typed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    suite->set("key", c.value);
    EXPECT_EQ(suite->object("key"), c.value);
    EXPECT_EQ(suite->integer("key"), c.integer);
    EXPECT_EQ(suite->number("key"), c.number);
    EXPECT_EQ(suite->boolean("key"), c.boolean);
    EXPECT_EQ(suite->string("key"), c.string);
  }
  EXPECT_FALSE(suite->integer("missing").has_value());
}

TEST_F(DefaultsSuiteTest, ValuesSurviveARestart) {
  fs::path file;
  {
    auto suite = folder->suite("quorvantis");
    suite->set("lastActivity", 812345678.25);
    suite->set("name", "exam \xff");  // invalid UTF-8 is stored replaced, never thrown
    file = suite->filePath();
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto reloaded = restarted()->suite("quorvantis");  // read back from the file
  EXPECT_EQ(reloaded->number("lastActivity"), 812345678.25);
  EXPECT_EQ(reloaded->string("name"), "exam \xEF\xBF\xBD");
}

TEST_F(DefaultsSuiteTest, ApplySetsAndRemovesSeveralKeysAndSurvivesARestart) {
  {
    auto suite = folder->suite("quorvantis");
    suite->set("exam.calculatedEnd", 5.0);
    suite->apply({{"exam.id", 42}, {"exam.code", "ABC"}, {"exam.calculatedEnd", std::nullopt}});
  }
  auto reloaded = restarted()->suite("quorvantis");
  EXPECT_EQ(reloaded->integer("exam.id"), 42);
  EXPECT_EQ(reloaded->string("exam.code"), "ABC");
  EXPECT_EQ(reloaded->object("exam.calculatedEnd"), std::nullopt);
}

TEST_F(DefaultsSuiteTest, EveryRewriteLeavesValidJsonAndNoTemporaryFiles) {
  auto suite = folder->suite("quorvantis");
  for (int i = 0; i < 50; ++i) {
    suite->set("key" + std::to_string(i % 7), i);
    const auto parsed = nlohmann::json::parse(readFile(suite->filePath()), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << i;
    ASSERT_EQ(parsed.at("key" + std::to_string(i % 7)), i);
  }
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(suite->filePath().parent_path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "quorvantis.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(DefaultsSuiteTest, WipeRemovesValuesAndFile) {
  auto suite = folder->suite("quorvantis");
  auto second = folder->suite("quorvantis");
  suite->set("a", 1);
  ASSERT_TRUE(fs::exists(suite->filePath()));
  second->wipe();
  EXPECT_FALSE(fs::exists(suite->filePath()));
  EXPECT_FALSE(suite->object("a").has_value());
  suite->wipe();  // wiping an empty suite is fine
}

TEST_F(DefaultsSuiteTest, DamagedFileCountsAsEmpty) {
  for (const char* contents : {"{\"a\": 1,", "[1, 2]", "", "not json \x01"}) {
    SCOPED_TRACE(contents);
    fs::create_directories(root / "quorvantis");
    std::ofstream(root / "quorvantis" / "damaged.json") << contents;
    auto suite = restarted()->suite("damaged");
    EXPECT_FALSE(suite->object("a").has_value());
    suite->set("b", true);
    EXPECT_EQ(nlohmann::json::parse(readFile(suite->filePath())), (nlohmann::json{{"b", true}}));
  }
}

TEST_F(DefaultsSuiteTest, AnotherFolderGetsItsOwnStore) {
  auto first = folder->suite("quorvantis");
  first->set("a", 1);
  const fs::path elsewhere = root / "elsewhere" / "quorvantis";
  auto second = DefaultsFolder::make(elsewhere)->suite("quorvantis");
  EXPECT_EQ(second->filePath(), elsewhere / "quorvantis.json");
  EXPECT_FALSE(second->object("a").has_value());
  second->set("b", 2);
  EXPECT_EQ(first->integer("a"), 1);
  EXPECT_FALSE(first->object("b").has_value());
}

TEST(DefaultsFolderTest, LocationFollowsTheConfigHomeThenTheHome) {
  struct Case {
    const char* configHome;
    std::optional<fs::path> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/srv/config", fs::path("/home/ana"), "/srv/config/quorvantis"},
      {"/srv/config", std::nullopt, "/srv/config/quorvantis"},
      // Only an absolute path counts; a relative one would depend on the working folder.
      {"relative/config", fs::path("/home/ana"), "/home/ana/.config/quorvantis"},
      {"", fs::path("/home/ana"), "/home/ana/.config/quorvantis"},
      {nullptr, fs::path("/home/ana"), "/home/ana/.config/quorvantis"},
      {nullptr, std::nullopt, "/tmp/quorvantis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configHome ? c.configHome : "(unset)");
    EXPECT_EQ(DefaultsFolder::location(c.configHome, c.home), c.expected);
  }
}

TEST_F(DefaultsSuiteTest, ConcurrentWritersLoseNoKeyAndTheFileIsPrivate) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 40;
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([this, t] {
        auto suite = folder->suite("busy");  // each thread its own instance
        for (int k = 0; k < kKeys; ++k) suite->set(std::to_string(t) + "." + std::to_string(k), k);
      });
    }
    for (auto& writer : writers) writer.join();
  }
  const fs::path file = root / "quorvantis" / "busy.json";
  const auto parsed = nlohmann::json::parse(readFile(file), nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.size(), static_cast<std::size_t>(kThreads * kKeys));
  auto reloaded = restarted()->suite("busy");
  EXPECT_EQ(reloaded->integer("7.39"), 39);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DefaultsSuiteTest, AFailedWriteIsReportedWithoutValuesAndRetriedOnTheNextChange) {
  std::vector<std::string> reports;  // written on this thread
  auto suite = folder->suite("quorvantis", [&](std::string_view line) { reports.emplace_back(line); });
  // The suite's folder is a file, so no file can be made in it (this holds for root as well).
  std::ofstream(root / "quorvantis") << "in the way";
  suite->set("token", "s3cret-value");
  suite->apply({{"exam.code", "XYZ-123"}});
  suite->remove("token");
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& report : reports) {
    SCOPED_TRACE(report);
    EXPECT_NE(report.find("\"quorvantis\""), std::string::npos);
    EXPECT_NE(report.find((root / "quorvantis" / "quorvantis.json").string()), std::string::npos);
    EXPECT_NE(report.find("Not a directory"), std::string::npos);
    EXPECT_EQ(report.find("s3cret"), std::string::npos);
    EXPECT_EQ(report.find("XYZ"), std::string::npos);
  }
  EXPECT_EQ(suite->string("exam.code"), "XYZ-123");  // kept in memory

  fs::remove(root / "quorvantis");
  suite->set("count", 1);
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(readFile(suite->filePath())),
            (nlohmann::json{{"exam.code", "XYZ-123"}, {"count", 1}}));
}

TEST_F(DefaultsSuiteTest, AWipeThatLeavesTheFileIsReportedAndAGoneFileIsNot) {
  std::vector<std::string> reports;  // written on this thread
  auto suite = folder->suite("quorvantis", [&](std::string_view line) { reports.emplace_back(line); });
  suite->wipe();  // no file yet: nothing to report
  EXPECT_TRUE(reports.empty());
  // A folder with content where the file belongs cannot be removed.
  fs::create_directories(suite->filePath() / "inside");
  suite->set("token", "s3cret-value");
  reports.clear();
  suite->wipe();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(
      reports[0].find("Defaults suite \"quorvantis\" not saved: cannot remove " + suite->filePath().string()),
      std::string::npos)
      << reports[0];
  EXPECT_EQ(reports[0].find("s3cret"), std::string::npos);
  EXPECT_EQ(suite->string("token"), std::nullopt);  // the values are gone all the same
}

TEST_F(DefaultsSuiteTest, AFailedWriteGoesToStandardErrorByDefault) {
  std::vector<std::string> reports;
  auto reported = folder->suite("quorvantis", [&](std::string_view line) { reports.emplace_back(line); });
  auto suite = folder->suite("quorvantis");  // same data, no reporter of its own
  std::ofstream(root / "quorvantis") << "in the way";
  testing::internal::CaptureStderr();
  suite->set("token", "s3cret-value");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Defaults suite \"quorvantis\" not saved: "), std::string::npos) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace qv
