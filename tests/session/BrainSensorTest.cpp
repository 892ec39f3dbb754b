#include <gtest/gtest.h>

#include "session/BrainSensor.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "support/SessionToken.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using State = ExamContext::State;

struct BrainWorld : test::ExamWorld {
  std::shared_ptr<BrainSensor> brain;

  BrainWorld() {
    exam->update(test::makeExam(t0 + 3600, t0 + 7200), std::nullopt);  // waiting
    SensorDependencies deps{
        clock, nullptr, exam, nullptr, nullptr, test::makeToken(), tally, ledger, test::makeSettings()};
    brain = BaseSensor::make<BrainSensor>("BrainSensor", SensorTiming{60, 600, std::nullopt, 1},
                                          SensorGate{{State::waiting, State::inProgress}}, deps, SensorMisc{},
                                          logger.get());
    brain->start();
  }
  ~BrainWorld() { brain->stop(); }

  void count(const std::string& label, int runs, int changes) {
    for (int i = 0; i < runs; ++i) tally->recordRun(label);
    for (int i = 0; i < changes; ++i) tally->recordChange(label);
  }
};

TEST(BrainSensorTest, SummaryBlockListsChangedAndSilentSensorsByteForByte) {
  BrainWorld w;
  w.tally->registerSensor("BrainSensor", coloredLabel(ANSI::boldCyan, "BrainSensor"), "\U0001F9E0");
  w.tally->registerSensor("ClipboardSensor", coloredLabel(ANSI::boldGreen, "ClipboardSensor"),
                          "\u2702\uFE0F ");
  w.tally->registerSensor("LogSensor", coloredLabel(ANSI::boldCyan, "LogSensor"), "\U0001FAB5");
  w.tally->registerSensor("ProcessSensor", coloredLabel(ANSI::purple, "ProcessSensor"), "P");
  w.count("BrainSensor", 5, 0);        // itself: never listed
  w.count("ClipboardSensor", 120, 3);  // changed: info
  w.count("ProcessSensor", 10, 0);     // ran and reported nothing: left out
  w.count("Stranger", 0, 1);           // never registered: no coloured label, the eyes
  // LogSensor did not run at all: a warning.

  w.rt->advance(59);
  EXPECT_TRUE(w.logLines().empty());
  w.rt->advance(1);

  const std::vector<std::string> expected = {
      "",
      "T \U0001F9E0 \x1B[1;36mBrainSensor\x1B[0m @ID done in Nms",
      "T\t🟢 check in for the last 600 seconds",
      "T\t🟢 \u2702\uFE0F  \x1B[1;32mClipboardSensor\x1B[0m   ran 120\tchanged 3",
      "T\t🔴 \U0001FAB5 \x1B[1;36mLogSensor\x1B[0m         ran 0\tchanged 0",
      "T\t🔴 \U0001F440           ran 0\tchanged 1",
  };
  EXPECT_EQ(w.logLines(), expected);
}

TEST(BrainSensorTest, NothingIsWrittenWhenEveryoneRanQuietlyAndTheNextCheckInStartsFromZero) {
  BrainWorld w;
  w.tally->registerSensor("ExamStateSensor", "E", "e");
  w.tally->registerSensor("HeartbeatSensor", "H", "h");
  w.count("ExamStateSensor", 60, 0);
  w.count("HeartbeatSensor", 12, 0);

  w.rt->advance(60);
  EXPECT_TRUE(w.logLines().empty());

  // Nothing counted since: both are listed as silent at the next check-in.
  w.rt->advance(600);
  const std::vector<std::string> expected = {
      "",
      "T \U0001F9E0 \x1B[1;36mBrainSensor\x1B[0m @ID done in Nms",
      "T\t🟢 check in for the last 600 seconds",
      "T\t🔴 e E   ran 0\tchanged 0",
      "T\t🔴 h H   ran 0\tchanged 0",
  };
  EXPECT_EQ(w.logLines(), expected);
}

}  // namespace
}  // namespace qv
