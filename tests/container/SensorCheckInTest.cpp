#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "container/SensorContainer.h"
#include "core/LoggerUtil.h"
#include "session/BaseSensor.h"
#include "session/SensorTally.h"
#include "support/ContainerWorld.h"
#include "support/FakePathMonitor.h"
#include "support/FakeTransport.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

// The whole sensor set in a quiet, running exam on virtual time.
class SensorCheckInTest : public ::testing::Test {
 protected:
  ~SensorCheckInTest() override {
    if (container_) w_.onMain([&] { container_->stopAll(); });
    container_.reset();
  }

  void advanceTo(double seconds) {
    while (elapsed_ < seconds) {
      w_.rt->advance(1);
      elapsed_ += 1;
      w_.transport->drain();
      w_.rt->runUntilIdle();
    }
  }

  // The summary lines of every check-in so far, one list per check-in.
  std::vector<std::vector<std::string>> checkIns() {
    std::istringstream lines(w_.log.text());
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("check in for the last 600 seconds") != std::string::npos) out.emplace_back();
      if (!out.empty() && line.find("   ran ") != std::string::npos) out.back().push_back(line);
    }
    return out;
  }

  test::ContainerWorld w_;
  std::shared_ptr<SensorContainer> container_;
  double elapsed_ = 0;
};

TEST_F(SensorCheckInTest, AQuietExamListsNoWorkingSensorAsStoppedAndCountsEveryTick) {
  container_ = w_.onMain([&] { return w_.makeContainer(w_.environment()); });
  w_.onMain([&] { container_->startSensors(test::ContainerWorld::signIn(), std::nullopt); });
  w_.monitor->reportSatisfied(true);

  // Check-ins at 60 and 660 seconds.
  advanceTo(661);
  const auto summaries = checkIns();
  ASSERT_EQ(summaries.size(), 2u);
  const std::string warning(icon(LogLevel::warning));
  std::vector<std::string> silent;
  std::string heartbeat;
  for (const std::string& line : summaries[1]) {
    if (line.find(warning) != std::string::npos) silent.push_back(line);
    if (line.find("HeartbeatSensor") != std::string::npos) heartbeat = line;
  }
  // Only the bootstrap sensor, stopped at the sign-in, is listed as not running.
  ASSERT_EQ(silent.size(), 1u) << ::testing::PrintToString(summaries[1]);
  EXPECT_THAT(silent[0], ::testing::HasSubstr("LocalPermissionSensor"));
  EXPECT_THAT(silent[0], ::testing::EndsWith("   ran 0\tchanged 0"));
  // A heartbeat goes out now and then; the sensor looked every 5 seconds.
  EXPECT_THAT(heartbeat, ::testing::HasSubstr("   ran 120\tchanged "));

  // Every sensor counted each of its ticks over the next five minutes, whether it woke for it or not.
  auto tally = container_->sensorDependencies().tally;
  tally->drain();
  advanceTo(961);
  std::map<std::string, std::int64_t> ran;
  for (const auto& [label, entry] : tally->drain()) ran[label] = entry.ran;
  int checked = 0;
  for (const auto& sensor : container_->sensors()) {
    const double ticks = 300 / sensor->timing().interval;
    if (sensor->label() == "BrainSensor" || std::abs(ticks - std::round(ticks)) > 1e-9) continue;
    EXPECT_EQ(ran[sensor->label()], std::llround(ticks)) << sensor->label();
    ++checked;
  }
  EXPECT_GE(checked, 10);
  for (const char* label : {"ClipboardSensor", "FrontAppSensor", "HeartbeatSensor"}) {
    EXPECT_EQ(ran.count(label), 1u) << label;
  }
}

}  // namespace
}  // namespace qv
