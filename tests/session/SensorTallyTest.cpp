#include <gtest/gtest.h>

#include "session/SensorTally.h"

namespace qv {
namespace {

using Entry = SensorTally::Entry;
const std::string kEyes = "\U0001F440";

TEST(SensorTallyTest, DrainReturnsCountsSortedByLabelAndStartsAgainAtZero) {
  SensorTally tally;
  EXPECT_TRUE(tally.drain().empty());

  tally.registerSensor("LogSensor", "\x1B[1;36mLogSensor\x1B[0m", "\U0001FAB5");
  for (const char* label : {"ExamStateSensor", "ExamExtensionSensor", "ClipboardSensor", "BrainSensor"}) {
    tally.registerSensor(label, label, "i");
  }
  for (int i = 0; i < 3; ++i) tally.recordRun("LogSensor");
  tally.recordChange("LogSensor");

  const auto first = tally.drain();
  ASSERT_EQ(first.size(), 5u);
  const char* order[] = {"BrainSensor", "ClipboardSensor", "ExamExtensionSensor", "ExamStateSensor",
                         "LogSensor"};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].first, order[i]);
  EXPECT_EQ(first[4].second, (Entry{3, 1, "\x1B[1;36mLogSensor\x1B[0m", "\U0001FAB5"}));

  const auto second = tally.drain();
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[4].second, (Entry{0, 0, "\x1B[1;36mLogSensor\x1B[0m", "\U0001FAB5"}));
}

TEST(SensorTallyTest, UnregisteredLabelsGetAnEmptyLabelAndTheEyes) {
  SensorTally tally;
  tally.recordChange("Stranger");
  tally.recordRun("Runner");
  const auto entries = tally.drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, Entry>{"Runner", Entry{1, 0, "", kEyes}}));
  EXPECT_EQ(entries[1], (std::pair<std::string, Entry>{"Stranger", Entry{0, 1, "", kEyes}}));
}

TEST(SensorTallyTest, RegisteringAgainKeepsTheCountsAndReplacesTheTexts) {
  SensorTally tally;
  tally.recordRun("ProcessSensor");
  tally.registerSensor("ProcessSensor", "old", "a");
  tally.recordRun("ProcessSensor");
  tally.recordChange("ProcessSensor");
  tally.registerSensor("ProcessSensor", "new", "b");
  const auto entries = tally.drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, (Entry{2, 1, "new", "b"}));
}

}  // namespace
}  // namespace qv
