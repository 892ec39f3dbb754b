#include <gtest/gtest.h>

#include <atomic>

#include "core/http/HTTPClient.h"
#include "permissions/CheckModel.h"
#include "permissions/PermissionsTestSupport.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/Semaphore.h"
#include "session/PermissionsContext.h"
#include "support/FakeTransport.h"
#include "support/FakeUrlOpener.h"
#include "support/IdleSystemCheck.h"
#include "support/SessionToken.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using Kind = Check::Kind;
using PermissionState = Check::PermissionState;
using test::onMain;

constexpr std::int64_t kCheckScreenBit = 1 << 15;

class CheckModelTest : public test::SystemCheckFixture {
 protected:
  CheckModelTest() : SystemCheckFixture("qv-checkmodel") {
    model_ = onMain([&] { return CheckModel::make(permissions_, checks_, &center_); });
  }
  ~CheckModelTest() override {
    onMain([&] { model_.reset(); });
  }

  std::vector<Check> rows() {
    return onMain([&] { return model_->list(); });
  }
  bool checking() {
    return onMain([&] { return model_->isChecking(); });
  }
  void startPass() {
    mainQueue()->async([model = model_] { model->check(); });
  }
  std::size_t versionCalls() {
    std::size_t n = 0;
    for (const auto& request : transport_->requests())
      n += request.lastPathComponent() == "checkversion" ? 1 : 0;
    return n;
  }
  // Fetches the requirement once, so that passes within the next minute ask the backend only for the version.
  void warmRequirement() {
    transport_->enqueue(
        test::FakeTransport::answer(200, R"({"result":0,"requirement":{"minimumHarddiskSpace":1000}})"));
    checks_->requirements().current([](auto) {});
    rt_->runUntilIdle();
  }

  std::shared_ptr<CheckModel> model_;
};

TEST_F(CheckModelTest, AFreshModelHoldsFourRowsNotYetPassed) {
  const auto list = rows();
  ASSERT_EQ(list.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Skærmoptagelse", "Skærmoptagelse er ikke blevet anmodet endnu - tryk for at anmode."},
      {"Program version", "Programmet er ikke en understøttet version, opdater venligst."},
      {"Operativsystem", "Dit operativsystem er ikke understøttet, opdater venligst."},
      {"Harddisk plads", "Der er ikke tilstrækkelig plads på din harddisk."},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list[i].title(), expected[i].first);
    EXPECT_EQ(list[i].id(), expected[i].second);
  }
}

TEST_F(CheckModelTest, TheRowsFollowTheMask) {
  permissions_->update(kCheckScreenBit, true);
  rt_->runUntilIdle();
  EXPECT_EQ(rows()[0].state(), PermissionState::denied) << "even from not determined";
  permissions_->update(kCheckScreenBit, false);
  rt_->runUntilIdle();
  EXPECT_EQ(rows()[0].state(), PermissionState::granted);

  permissions_->update(PermissionRule(PermissionRule::explorer).bit(), true);
  permissions_->update(PermissionRule(PermissionRule::chrome).bit(), true);
  rt_->runUntilIdle();
  auto list = rows();
  ASSERT_EQ(list.size(), 5u) << "explorer never gets a row";
  EXPECT_EQ(list.back(), Check::browser(PermissionRule::chrome, false));
  EXPECT_EQ(list.back().title(), "Chrome");
  EXPECT_EQ(list.back().message(),
            "Browser automatisering er nødvendig - du vil blive spurgt når du åbner browseren");

  permissions_->update(PermissionRule(PermissionRule::chrome).bit(), false);
  rt_->runUntilIdle();
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(CheckModelTest, APassTurnsRowsAndAPassedVersionIsNotAskedAgain) {
  testing::internal::CaptureStdout();
  startPass();
  rt_->runUntilIdle();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("check found new state: true for Program version\n"), std::string::npos) << out;
  for (const Check& row : rows()) {
    SCOPED_TRACE(row.title());
    EXPECT_TRUE(row.passed());
  }
  EXPECT_FALSE(checking());
  EXPECT_EQ(versionCalls(), 1u);

  // Screen recording withdrawn: the granted row turns denied; the version is not asked again.
  access_->setCheck(platform::CaptureCheck::declined());
  startPass();
  rt_->runUntilIdle();
  EXPECT_EQ(rows()[0].state(), PermissionState::denied);
  EXPECT_EQ(versionCalls(), 1u);
  EXPECT_EQ(diskReads_, 2);
}

TEST_F(CheckModelTest, ACheckOverEightSecondsLeavesItsRowAndIsAskedAgainNextPass) {
  warmRequirement();
  transport_->enqueueUnanswered();
  startPass();
  rt_->advance(7.9);
  EXPECT_TRUE(checking());
  startPass();  // does nothing while a pass runs
  rt_->runUntilIdle();
  EXPECT_EQ(versionCalls(), 1u);
  EXPECT_EQ(diskReads_, 1);
  rt_->advance(0.1);
  EXPECT_FALSE(checking());
  EXPECT_FALSE(rows()[1].passed());
  EXPECT_TRUE(rows()[3].passed());

  startPass();
  rt_->runUntilIdle();
  EXPECT_EQ(versionCalls(), 2u);
  EXPECT_TRUE(rows()[1].passed());
}

TEST_F(CheckModelTest, PollingPassesAtOnceThenEveryIntervalUntilStopped) {
  onMain([&] { model_->startPolling(5); });
  rt_->runUntilIdle();
  EXPECT_EQ(diskReads_, 1);
  rt_->advance(5);
  EXPECT_EQ(diskReads_, 2);
  rt_->advance(10);
  EXPECT_EQ(diskReads_, 4);
  onMain([&] { model_->stopPolling(); });
  rt_->advance(20);
  EXPECT_EQ(diskReads_, 4);
}

TEST_F(CheckModelTest, WithTimeoutGivesTheFirstOfTheAnswerAndTheTimeLimit) {
  using Answers = test::Collected<std::optional<bool>>;
  auto slow = std::make_shared<Answers>();
  auto late = std::make_shared<Semaphore>(0);
  const auto timeouts = SerialQueue::make("answers.timeouts");
  // The operation blocks its queue: the caller is answered at 8 s without waiting for it.
  CheckModel::withTimeout(
      *timeouts, 8,
      [late](std::function<void(bool)> answer) {
        late->wait();
        answer(true);
      },
      [slow](std::optional<bool> result) { slow->add(result); });
  auto quick = std::make_shared<Answers>();
  auto later = SerialQueue::make("answers.later");
  CheckModel::withTimeout(
      *timeouts, 8,
      [later](std::function<void(bool)> answer) { later->asyncAfter(1, [answer] { answer(false); }); },
      [quick](std::optional<bool> result) { quick->add(result); });

  rt_->advance(1);
  EXPECT_EQ(quick->all(), std::vector<std::optional<bool>>{false});
  rt_->advance(6.9);
  EXPECT_TRUE(slow->all().empty());
  rt_->advance(0.1);
  EXPECT_EQ(slow->all(), std::vector<std::optional<bool>>{std::nullopt});
  late->signal();
  rt_->advance(10);
  EXPECT_EQ(slow->all().size(), 1u) << "the abandoned answer is dropped";
  EXPECT_EQ(quick->all().size(), 1u) << "the timer after the answer is ignored";
}

TEST(CheckTest, UpdateKeepsTheKindAndAnUndeterminedScreenRowOnFailure) {
  struct Case {
    Check row;
    bool result;
    Check expected;
  };
  const std::vector<Case> cases = {
      {Check::screenRecording(PermissionState::notDetermined), false,
       Check::screenRecording(PermissionState::notDetermined)},
      {Check::screenRecording(PermissionState::notDetermined), true,
       Check::screenRecording(PermissionState::granted)},
      {Check::screenRecording(PermissionState::granted), false,
       Check::screenRecording(PermissionState::denied)},
      {Check::diskCapacity(false), true, Check::diskCapacity(true)},
      {Check::operationSystemVersion(true), false, Check::operationSystemVersion(false)},
      {Check::browser(PermissionRule::brave, false), true, Check::browser(PermissionRule::brave, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.message());
    EXPECT_EQ(c.row.update(c.result), c.expected);
  }
  EXPECT_EQ(Check::browser(PermissionRule::brave, true).message(), "Browser automatisering er tilladt");
  const Check::Services services = test::idleCheckServices();
  EXPECT_TRUE(Check::screenRecording(PermissionState::denied).actionOnFalse(services).has_value());
  EXPECT_FALSE(Check::screenRecording(PermissionState::granted).actionOnFalse(services).has_value());
  EXPECT_TRUE(Check::browser(PermissionRule::edge, false).actionOnFalse(services).has_value());
  EXPECT_FALSE(Check::clientVersion(false).actionOnFalse(services).has_value());
}

TEST(CheckTest, TheActionsAskForAccessAndOpenTheirPanes) {
  test::ScopedVirtualRuntime rt;
  auto opener = std::make_shared<test::FakeUrlOpener>();
  auto access = std::make_shared<test::FakeScreenCaptureAccess>();
  const Check::Services services{access, opener, &test::quietLog()};

  (*Check::screenRecording(PermissionState::notDetermined).actionOnFalse(services))();
  EXPECT_EQ(access->requestCount(), 1);
  rt->advance(0.4);
  EXPECT_TRUE(opener->calls().empty());
  rt->advance(0.1);
  EXPECT_EQ(opener->calls(),
            std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"});

  (*Check::browser(PermissionRule::safari, false).actionOnFalse(services))();
  EXPECT_EQ(opener->calls().back(),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation");
}

}  // namespace
}  // namespace qv
