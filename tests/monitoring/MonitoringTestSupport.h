#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Formats.h"
#include "session/PermissionsContext.h"
#include "session/SessionTestSupport.h"
#include "support/TestSettings.h"

namespace qv::test {

// A session world with an exam in progress and confirmed, a permission mask, and a helper that makes a
// monitoring sensor gated on [inProgress] that ticks every second from 1 s after it starts.
struct MonitorWorld : SessionWorld {
  std::shared_ptr<PermissionsContext> permissions = std::make_shared<PermissionsContext>(defaults, center);

  MonitorWorld() {
    exam->update(makeExam(t0 - 600, t0 + 7200), makeStudent());
    exam->markVerified();
  }

  SensorDependencies monitorDeps() const {
    return SensorDependencies{clock, http, exam, permissions, network, token, tally, ledger, makeSettings()};
  }

  template <class T, class... Extra>
  std::shared_ptr<T> makeSensor(std::string label, SensorMisc misc, Extra&&... extra) {
    auto sensor = BaseSensor::make<T>(std::move(label), SensorTiming{1, 1, std::nullopt, 1},
                                      SensorGate{{ExamContext::State::inProgress}}, monitorDeps(),
                                      std::move(misc), std::forward<Extra>(extra)..., logger.get());
    sensor->start();
    return sensor;
  }

  // One tick of a 1-second sensor, and everything it started.
  void tick() {
    rt->advance(1);
    transport->drain();
    rt->runUntilIdle();
  }

  // The log's lines without the blank lines between blocks.
  std::vector<std::string> plainLines() {
    auto lines = logLines();
    std::erase(lines, "");
    return lines;
  }
};

// Runs a table of steps on `world`, one tick each: `show` sets what the sensor sees at `step`, then the
// step's `data` is the one sending it expects (none: nothing new is sent).
template <class World, class Step, class Show>
void runSendingSteps(World& world, const std::vector<Step>& steps, Show show) {
  std::size_t sentSoFar = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    show(step);
    world.tick();
    const auto data = world.data();
    ASSERT_EQ(data.size(), sentSoFar + (step.data ? 1 : 0));
    if (step.data) {
      EXPECT_EQ(data.back(), *step.data);
    }
    sentSoFar = data.size();
  }
}

}  // namespace qv::test
