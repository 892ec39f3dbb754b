#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <thread>

#include "core/NotificationNames.h"
#include "support/VirtualRuntime.h"
#include "ui/ExamBridge.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using Change = ExamBridge::Change;

ExamContext::Snapshot snapshotEnding(double end) {
  ExamContext::Snapshot s;
  s.calculatedEnd = Date(end);
  return s;
}

TEST(ExamBridgeTest, EachNoticeSetsItsValueThenTheSnapshot) {
  struct Case {
    const char* name;
    std::string notice;
    std::any object;
    std::vector<Change> changes;
    bool state, extension;
    std::optional<double> snapshotEnd;
  };
  const ExamStateSnapshot running{ExamContext::State::inProgress, snapshotEnding(1000)};
  const ExamExtensionSnapshot extended{ExamContext::ExtensionType::student, snapshotEnding(1000),
                                       snapshotEnding(1600)};
  const std::vector<Case> cases = {
      {"state",
       std::string(notification::examStateDidChange),
       running,
       {Change::state, Change::snapshot},
       true,
       false,
       1000},
      {"times: the new snapshot",
       std::string(notification::examTimeDidChange),
       extended,
       {Change::extension, Change::snapshot},
       false,
       true,
       1600},
      {"state without an object",
       std::string(notification::examStateDidChange),
       {},
       {},
       false,
       false,
       std::nullopt},
      {"times with another object",
       std::string(notification::examTimeDidChange),
       running,
       {},
       false,
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedVirtualRuntime rt;
    NotificationCenter center;
    auto bridge = test::runBlockingOn(
        *rt, *mainQueue(), [&] { return ExamBridge::make(&center); }, 5);
    std::vector<Change> changes;
    test::runBlockingOn(
        *rt, *mainQueue(),
        [&] {
          EXPECT_FALSE(bridge->snapshot() || bridge->stateSignal() || bridge->extensionSignal());
          bridge->addObserver([&](Change change) { changes.push_back(change); });
        },
        5);
    center.post(c.notice, c.object);
    rt->runUntilIdle();
    test::runBlockingOn(
        *rt, *mainQueue(),
        [&] {
          EXPECT_EQ(changes, c.changes);
          EXPECT_EQ(bridge->stateSignal().has_value(), c.state);
          EXPECT_EQ(bridge->extensionSignal().has_value(), c.extension);
          ASSERT_EQ(bridge->snapshot().has_value(), c.snapshotEnd.has_value());
          if (c.snapshotEnd) {
            EXPECT_EQ(bridge->snapshot()->calculatedEnd, Date(*c.snapshotEnd));
          }
        },
        5);
  }
}

TEST(ExamBridgeTest, ANoticeFromAnotherThreadLandsOnlyWhenTheMainQueueRuns) {
  test::ScopedVirtualRuntime rt;
  NotificationCenter center;
  auto bridge = test::runBlockingOn(
      *rt, *mainQueue(), [&] { return ExamBridge::make(&center); }, 5);
  test::runBlockingOn(
      *rt, *mainQueue(),
      [&] {
        std::thread poster([&] {
          center.post(std::string(notification::examStateDidChange),
                      ExamStateSnapshot{ExamContext::State::waiting, snapshotEnding(50)});
        });
        poster.join();
        EXPECT_FALSE(bridge->stateSignal().has_value());  // queued behind this task
      },
      5);
  test::runBlockingOn(
      *rt, *mainQueue(),
      [&] {
        ASSERT_TRUE(bridge->stateSignal().has_value());
        EXPECT_EQ(bridge->stateSignal()->examState, ExamContext::State::waiting);
      },
      5);
}

}  // namespace
}  // namespace qv
