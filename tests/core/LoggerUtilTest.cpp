#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/StorageFolder.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/SerialQueue.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {

struct LoggerUtilTestAccess {
  static void writeOffTheWriter(LoggerUtil& log) { log.writeToStreams("stray"); }
  static void timeOffTheWriter(LoggerUtil& log) { (void)log.timeText(); }
};

namespace {

namespace fs = std::filesystem;

// 2026-05-09 06:13:20 UTC, 08:13:20 in Copenhagen (summer time).
constexpr Date kStart(800000000.0);

class LoggerUtilTest : public ::testing::Test {
 protected:
  // A private log in `folder`.
  LoggerUtil& makeLogger(const fs::path& folder) {
    privateLog_ = std::make_unique<test::PrivateLog>(folder);
    logger_ = privateLog_->get();
    return *logger_;
  }
  LoggerUtil& makeLogger() { return makeLogger(folder_); }
  // A log without a storage folder.
  LoggerUtil& makeFolderlessLogger() {
    folderless_ = std::make_unique<LoggerUtil>(std::nullopt, std::make_shared<MasterClock>(home_.suite()));
    logger_ = folderless_.get();
    return *logger_;
  }

  // Lets time pass only after the writer has taken the times of what is queued.
  void advance(double seconds) {
    logger_->flush();
    runtime_->advance(seconds);
  }

  std::string mainText() { return privateLog_->text(); }
  std::string scratchText() {
    logger_->flush();
    return test::readFile(folder_ / "quorvantis-scratch.log");
  }
  std::string startLine() const {
    return "08:13:20:000 👋 Start of log file://" + (folder_ / "quorvantis-20260509-081320.log").string() +
           "\n";
  }

  test::ScopedVirtualRuntime runtime_{kStart};
  test::TempHome home_{"qv-log"};
  fs::path root_ = home_.root();
  fs::path folder_ = home_.data() / "Quorvantis";
  std::unique_ptr<test::PrivateLog> privateLog_;
  std::unique_ptr<LoggerUtil> folderless_;
  LoggerUtil* logger_ = nullptr;
};

TEST_F(LoggerUtilTest, PlainLinesAreSeparatedByAnEmptyLineAndDebugIsDropped) {
  LoggerUtil& log = makeLogger();
  ASSERT_TRUE(log.fileURL());
  EXPECT_EQ(*log.fileURL(), folder_ / "quorvantis-20260509-081320.log");

  log.write("first", LogLevel::info, 3);
  log.write("not shown", LogLevel::debug);
  advance(1.5);
  log.write("second", LogLevel::warning);
  log.write("third", LogLevel::bug);

  const std::string expected = startLine() +
                               "\n08:13:20:000 🟢 first\n"
                               "\n08:13:21:500 🔴 second\n"
                               "\n08:13:21:500 🐞 third\n";
  EXPECT_EQ(mainText(), expected);
  EXPECT_EQ(scratchText(), expected);
}

TEST_F(LoggerUtilTest, BlockIsWrittenInOnePieceWhenClosed) {
  LoggerUtil& log = makeLogger();
  const LogContextId id = log.start("\x1b[1;36mBrainSensor\x1b[0m", "🧠");
  log.write("one", LogLevel::info, 1, id, "BrainSensor");
  log.write("plain meanwhile", LogLevel::info);
  advance(0.25);
  log.write("two", LogLevel::warning, 2, id, "BrainSensor");
  log.write("flat", LogLevel::info, 0, id);
  log.write("negative indent", LogLevel::info, -3, id);
  log.write("debug in a block", LogLevel::debug, 1, id);
  advance(1.2345);
  EXPECT_EQ(mainText(), startLine() + "\n08:13:20:000 🟢 plain meanwhile\n")
      << "nothing of an open block is written";
  log.end(id);
  log.end(id);  // a second close writes nothing

  const std::string tag = id.uuidString().substr(0, 8);
  const std::string expected = startLine() + "\n08:13:20:000 🟢 plain meanwhile\n" +
                               "\n08:13:20:000 🧠 \x1b[1;36mBrainSensor\x1b[0m @" + tag +
                               " done in 1484ms"
                               "\n08:13:20:000\t🟢 one"
                               "\n08:13:20:250\t\t🔴 two"
                               "\n08:13:20:250🟢 flat"
                               "\n08:13:20:250🟢 negative indent\n";
  EXPECT_EQ(mainText(), expected);
  EXPECT_EQ(scratchText(), expected);
}

TEST_F(LoggerUtilTest, HeaderOnlyBlockLeavesNoTraceAndLateLinesAreWrittenAtOnce) {
  LoggerUtil& log = makeLogger();
  const LogContextId empty = log.start("Quiet", "🤫");
  log.end(empty);

  const LogContextId closed = log.start("Done", "✅");
  log.end(closed);
  log.write("late", LogLevel::info, 1, closed);
  log.write("never opened", LogLevel::warning, 2, LogContextId::random());
  log.write("no context", LogLevel::info, 1, std::nullopt);

  EXPECT_EQ(mainText(), startLine() +
                            "\n08:13:20:000\t🟢 late\n"
                            "\n08:13:20:000\t\t🔴 never opened\n"
                            "\n08:13:20:000\t🟢 no context\n");
}

// A block reaches the writer only with its first line, yet its header keeps the time it was started at.
TEST_F(LoggerUtilTest, BlockWhoseFirstLineComesLateKeepsItsStartTime) {
  LoggerUtil& log = makeLogger();
  const LogContextId id = log.start("Slow", "🐢");
  const LogContextId quiet = log.start("Quiet", "🤫");
  advance(2);
  log.write("debug only", LogLevel::debug, 1, id);
  advance(1);
  log.write("at last", LogLevel::info, 1, id);
  log.end(quiet);
  advance(0.5);
  log.end(id);

  const std::string tag = id.uuidString().substr(0, 8);
  EXPECT_EQ(mainText(), startLine() + "\n08:13:20:000 🐢 Slow @" + tag +
                            " done in 3500ms"
                            "\n08:13:23:000\t🟢 at last\n");
}

TEST_F(LoggerUtilTest, IdentifierIsARandomUuidAndTheHeaderShowsItsFirstEightDigits) {
  LoggerUtil& log = makeLogger();
  const LogContextId a = log.start("A", "🅰️");
  const LogContextId b = log.start("B", "🅱️");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(
      a.uuidString(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a.uuidString();
  log.write("x", LogLevel::info, 1, a);
  log.end(a);
  std::smatch match;
  const std::string text = mainText();
  ASSERT_TRUE(std::regex_search(text, match, std::regex(" A @([^ ]*) done in 0ms\n")));
  EXPECT_EQ(match[1].str(), a.uuidString().substr(0, 8));
}

TEST_F(LoggerUtilTest, HandOverDrainsTheScratchFileAndKeepsTheRunLog) {
  LoggerUtil& log = makeLogger();
  log.setUploadEnabled(true);
  EXPECT_TRUE(log.uploadEnabled());
  log.write("one", LogLevel::info);

  const std::string first = log.getAndResetChunk();
  EXPECT_EQ(first, startLine() + "\n08:13:20:000 🟢 one\n") << "the first chunk starts with the start line";
  ASSERT_TRUE(fs::exists(folder_ / "quorvantis-scratch.log"));
  EXPECT_EQ(fs::file_size(folder_ / "quorvantis-scratch.log"), 0u);

  log.write("two", LogLevel::warning);
  EXPECT_EQ(log.getAndResetChunk(), "\n08:13:20:000 🔴 two\n");
  EXPECT_EQ(log.getAndResetChunk(), "");

  log.setUploadEnabled(false);
  log.write("three", LogLevel::info);
  EXPECT_EQ(log.getAndResetChunk(), "") << "with uploads off the chunk is discarded";
  log.setUploadEnabled(true);
  EXPECT_EQ(log.getAndResetChunk(), "");

  EXPECT_EQ(mainText(), startLine() +
                            "\n08:13:20:000 🟢 one\n"
                            "\n08:13:20:000 🔴 two\n"
                            "\n08:13:20:000 🟢 three\n");
}

TEST_F(LoggerUtilTest, StartDeletesOnlyFilesWithTheExtensionLog) {
  fs::create_directories(folder_ / "kept.log");
  for (const char* name : {"quorvantis-20200101-000000.log", "quorvantis-scratch.log", "other.log",
                           "UPPER.LOG", "notes.txt", "log", "archive.log.gz"}) {
    std::ofstream(folder_ / name) << "old";
  }
  makeLogger();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("kept.log", "UPPER.LOG", "notes.txt", "log", "archive.log.gz",
                                              "quorvantis-20260509-081320.log", "quorvantis-scratch.log"));
  EXPECT_EQ(scratchText(), startLine()) << "the scratch file of the last run was replaced";
}

TEST_F(LoggerUtilTest, InvalidUtf8IsReplacedNeverDropped) {
  LoggerUtil& log = makeLogger();
  log.setUploadEnabled(true);
  log.getAndResetChunk();
  // A stray continuation byte, an invalid byte, a cut-off 3-byte sequence, an overlong form and a
  // surrogate; then a valid Danish letter.
  log.write(std::string("a\x80"
                        "b\xff"
                        "c\xe2\x82"
                        "d\xc0\xaf"
                        "e\xed\xa0\x80"
                        "f æ"),
            LogLevel::info);
  const LogContextId id = log.start("L\xfe", "\xf0\x9f");
  log.write(std::string("in block \xc3"), LogLevel::info, 1, id);
  log.end(id);

  const std::string r = "\xEF\xBF\xBD";
  const std::string tag = id.uuidString().substr(0, 8);
  const std::string expected = "\n08:13:20:000 🟢 a" + r + "b" + r + "c" + r + "d" + r + r + "e" + r + r +
                               r +
                               "f æ\n"
                               "\n08:13:20:000 " +
                               r + " L" + r + " @" + tag +
                               " done in 0ms"
                               "\n08:13:20:000\t🟢 in block " +
                               r + "\n";
  EXPECT_EQ(log.getAndResetChunk(), expected);
  EXPECT_EQ(mainText(), startLine() + expected);
}

TEST_F(LoggerUtilTest, WithoutAStorageFolderEverythingIsDropped) {
  LoggerUtil& log = makeFolderlessLogger();
  log.setUploadEnabled(true);
  log.write("nowhere", LogLevel::info);
  const LogContextId id = log.start("X", "x");
  log.write("line", LogLevel::info, 1, id);
  log.end(id);
  EXPECT_FALSE(log.fileURL());
  EXPECT_EQ(log.getAndResetChunk(), "");
}

TEST_F(LoggerUtilTest, AFolderThatCannotBeCreatedDropsEntriesWithoutFailing) {
  std::ofstream(root_ / "plain-file") << "x";
  LoggerUtil& log = makeLogger(root_ / "plain-file" / "Quorvantis");
  log.setUploadEnabled(true);
  log.write("nowhere", LogLevel::info);
  EXPECT_FALSE(log.fileURL());
  EXPECT_EQ(log.getAndResetChunk(), "");
}

// The files and the blocks belong to the writer thread: a member meant for it, called from anywhere else,
// stops the process with a message in every build.
TEST_F(LoggerUtilTest, WriterOnlyMembersStopTheProcessOffTheWriterThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoggerUtil& log = makeLogger();
  EXPECT_DEATH(LoggerUtilTestAccess::writeOffTheWriter(log),
               "writer-only member called off the writer thread");
  EXPECT_DEATH(LoggerUtilTestAccess::timeOffTheWriter(log),
               "writer-only member called off the writer thread");
  log.write("still fine", LogLevel::info);
  EXPECT_NE(mainText().find("🟢 still fine\n"), std::string::npos);
}

// Many sensor queues write plain lines and blocks at once: every line arrives once, and each block's
// lines stay together under their header.
TEST_F(LoggerUtilTest, ConcurrentWritersFromManyQueues) {
  LoggerUtil& log = makeLogger();
  constexpr int kQueues = 8;
  constexpr int kRuns = 100;
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(SerialQueue::make("Sensor" + std::to_string(q)));
    queues.back()->async([&log, q] {
      for (int run = 0; run < kRuns; ++run) {
        const std::string name = "q" + std::to_string(q) + "r" + std::to_string(run);
        log.write("plain " + name, LogLevel::info);
        const LogContextId id = log.start("Sensor" + std::to_string(q), "🔧");
        log.write("first " + name, LogLevel::info, 1, id);
        log.write("second " + name, LogLevel::warning, 1, id);
        log.end(id);
      }
    });
  }
  runtime_->runUntilIdle();
  queues.clear();
  const std::string text = mainText();

  for (int q = 0; q < kQueues; ++q) {
    for (int run = 0; run < kRuns; ++run) {
      const std::string name = "q" + std::to_string(q) + "r" + std::to_string(run);
      const std::string block =
          "ms\n08:13:20:000\t🟢 first " + name + "\n08:13:20:000\t🔴 second " + name + "\n";
      ASSERT_NE(text.find(block), std::string::npos) << name;
      ASSERT_NE(text.find("🟢 plain " + name + "\n"), std::string::npos) << name;
    }
  }
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // Start line; each run: empty line + plain line, empty line + header + two lines.
  EXPECT_EQ(lines, 1u + kQueues * kRuns * 6u);
}

// A defaults suite given the log's reporter notes a write it could not make as a warning line.
TEST_F(LoggerUtilTest, AFailedDefaultsWriteBecomesAWarningLine) {
  LoggerUtil& log = makeLogger();
  auto suite = home_.defaults()->suite("quorvantis", log.warningReporter());
  fs::remove_all(home_.config() / "quorvantis");  // the suite's folder becomes a file
  std::ofstream(home_.config() / "quorvantis") << "in the way";
  suite->set("token", "s3cret-value");
  const std::string text = mainText();
  EXPECT_NE(text.find("Defaults suite \"quorvantis\" not saved: "), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// The program's log as main makes it: on the storage folder, never destroyed, flushed for the exit. Its
// folder comes from the environment at that moment, and goes when the process ends.
fs::path processLogRoot() {
  static const test::TempFolder root("qv-log");
  static const test::ScopedEnv dataHome("XDG_DATA_HOME", root.path().string());
  static const test::ScopedEnv configHome("XDG_CONFIG_HOME", (root / "config").string());
  return root.path();
}

// The suite main gives the log's clock, in the folder the environment names at that moment.
std::shared_ptr<DefaultsSuite> processDefaults() {
  return DefaultsFolder::make(DefaultsFolder::location(std::getenv("XDG_CONFIG_HOME"), std::nullopt))
      ->suite("quorvantis");
}

LoggerUtil* makeProcessLog() {
  static auto* const log = new LoggerUtil(storageURL(ProcessEnvironment::read(std::getenv)),
                                          std::make_shared<MasterClock>(processDefaults(), nullptr));
  std::atexit([] { log->prepareForExit(); });
  return log;
}

TEST(LoggerUtilProcessTest, TheProgramsLogIsInTheStorageFolder) {
  const fs::path root = processLogRoot();
  LoggerUtil& log = *makeProcessLog();
  ASSERT_TRUE(log.fileURL());
  EXPECT_EQ(log.fileURL()->parent_path(), root / "Quorvantis");
  log.write("process line", LogLevel::info);
  log.flush();
  EXPECT_NE(test::readFile(*log.fileURL()).find("🟢 process line\n"), std::string::npos);
}

// The program's log outlives every other object: a destructor that runs during exit still gets its line
// onto the file.
TEST(LoggerUtilProcessDeathTest, DestructorsAtExitCanStillLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test from the start: it finds the folder in the environment it inherits.
  const char* inherited = std::getenv("QV_LOG_EXIT_TEST_ROOT");
  std::optional<test::TempFolder> made;
  if (!inherited) made.emplace("qv-log");
  const fs::path root = inherited ? fs::path(inherited) : made->path();
  const test::ScopedEnv rootForChild("QV_LOG_EXIT_TEST_ROOT", root.string());
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        static LoggerUtil* log = nullptr;
        struct LogsOnExit {
          ~LogsOnExit() {
            for (int i = 0; i < 100; ++i) log->write("goodbye " + std::to_string(i), LogLevel::info);
          }
        };
        static LogsOnExit logsOnExit;  // made before the log, so destroyed after the log's own exit hook
        log = makeProcessLog();
        log->write("hello", LogLevel::info);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = test::readFile(root / "Quorvantis" / "quorvantis-scratch.log");
  EXPECT_NE(text.find("🟢 hello\n"), std::string::npos) << text;
  EXPECT_NE(text.find("🟢 goodbye 99\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
