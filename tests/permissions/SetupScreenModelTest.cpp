#include <gtest/gtest.h>

#include <any>
#include <atomic>

#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "core/Settings.h"
#include "core/http/HTTPClient.h"
#include "permissions/CheckModel.h"
#include "permissions/PermissionsTestSupport.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SetupScreenModel.h"
#include "permissions/SystemCheck.h"
#include "runtime/DefaultsSuite.h"
#include "session/PermissionsContext.h"
#include "support/FakePathMonitor.h"
#include "support/FakeTransport.h"
#include "support/FakeUrlOpener.h"
#include "support/IdleSystemCheck.h"
#include "support/SessionToken.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using PermissionState = Check::PermissionState;
using test::onMain;
using Card = SetupScreenModel::Card;

constexpr std::int64_t kSetupScreenBit = 1 << 15;

std::string describe(const Card& card) {
  return card.title + (card.passed ? " green" : " orange") + (card.showsGrantButton() ? " button" : "");
}

// The checklist top to bottom, one line per card and one for the browser heading.
std::vector<std::string> describe(const SetupScreenModel::Checklist& checklist) {
  std::vector<std::string> lines;
  if (checklist.screenRecording) lines.push_back(describe(*checklist.screenRecording));
  for (const Card& card : checklist.requirements) lines.push_back(describe(card));
  lines.push_back(describe(checklist.network));
  if (!checklist.browsers.empty()) lines.emplace_back(SetupScreenModel::kBrowserHeading);
  for (const Card& card : checklist.browsers) lines.push_back(describe(card));
  return lines;
}

TEST(SetupScreenCardsTest, EachRowKindHasItsTitleDotAndButton) {
  struct Case {
    Check row;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Check::screenRecording(PermissionState::notDetermined), "Skærmoptagelse orange button"},
      {Check::screenRecording(PermissionState::denied), "Skærmoptagelse orange button"},
      {Check::screenRecording(PermissionState::granted), "Skærmoptagelse green"},
      {Check::diskCapacity(false), "Harddisk plads orange"},
      {Check::diskCapacity(true), "Harddisk plads green"},
      {Check::clientVersion(false), "Program version orange"},
      {Check::operationSystemVersion(false), "Operativsystem orange"},
      {Check::operationSystemVersion(true), "Operativsystem green"},
      {Check::browser(PermissionRule::chrome, false), "Chrome orange button"},
      {Check::browser(PermissionRule::firefox, true), "Firefox green"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.message());
    const Card card = SetupScreenModel::cardFor(c.row, test::idleCheckServices());
    EXPECT_EQ(describe(card), c.expected);
    EXPECT_EQ(card.message, c.row.message());
  }
}

TEST(SetupScreenCardsTest, BrowserTitlesAreCapitalisedPerWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chrome", "Chrome"},
      {"", "Browser"},
      {"google chrome", "Google Chrome"},
      {"fIREFOX eSR", "Firefox Esr"},
  };
  for (const auto& [name, title] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SetupScreenModel::browserTitle(name), title);
  }
}

TEST(SetupScreenCardsTest, TheNetworkCardReadsTheState) {
  const Card up = SetupScreenModel::networkCard(true);
  EXPECT_EQ(describe(up), "Netværkstest green");
  EXPECT_EQ(up.message, "Din netværksforbindelse fungerer");
  const Card down = SetupScreenModel::networkCard(false);
  EXPECT_EQ(describe(down), "Netværkstest orange");
  EXPECT_EQ(down.message, "Din netværksforbindelse er nede");
}

TEST(SetupScreenCardsTest, TheChecklistPicksItsRowsInOrder) {
  const Check screenUndetermined = Check::screenRecording(PermissionState::notDetermined);
  const Check screenGranted = Check::screenRecording(PermissionState::granted);
  const Check version = Check::clientVersion(false);
  const Check system = Check::operationSystemVersion(true);
  const Check disk = Check::diskCapacity(false);
  struct Case {
    std::string name;
    std::vector<Check> list;
    bool online;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the first list",
       {screenUndetermined, version, Check::operationSystemVersion(false), disk},
       true,
       {"Skærmoptagelse orange button", "Program version orange", "Operativsystem orange",
        "Harddisk plads orange", "Netværkstest green"}},
      {"no screen-recording row",
       {disk, version, system},
       false,
       {"Harddisk plads orange", "Program version orange", "Operativsystem green", "Netværkstest orange"}},
      {"only the first of two screen-recording rows, wherever it stands",
       {disk, screenGranted, Check::screenRecording(PermissionState::denied)},
       true,
       {"Skærmoptagelse green", "Harddisk plads orange", "Netværkstest green"}},
      {"browsers after the network card, also with equal messages",
       {Check::browser(PermissionRule::firefox, false), screenGranted,
        Check::browser(PermissionRule::chrome, false), disk, Check::browser(PermissionRule::brave, true)},
       true,
       {"Skærmoptagelse green", "Harddisk plads orange", "Netværkstest green", "Browser tilladelser",
        "Firefox orange button", "Chrome orange button", "Brave green"}},
      {"an empty list", {}, true, {"Netværkstest green"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(SetupScreenModel::checklistOf(c.list, c.online, test::idleCheckServices())),
              c.expected);
  }
}

class SetupScreenModelTest : public test::SystemCheckFixture {
 protected:
  SetupScreenModelTest() : SystemCheckFixture("qv-setupscreen") {}
  ~SetupScreenModelTest() override {
    onMain([&] { model_.reset(); });
    network_.reset();
  }

  // A network context reporting to `center`, online or not from its first report.
  std::shared_ptr<NetworkContext> makeNetwork(bool online, std::shared_ptr<test::FakePathMonitor> monitor,
                                              NotificationCenter* center) {
    auto context = NetworkContext::make(networkQueue_, monitor, log_.get(), center);
    monitor->reportSatisfied(online);
    rt_->runUntilIdle();
    return context;
  }

  void makeModel(std::shared_ptr<test::FakeUrlOpener> opener = std::make_shared<test::FakeUrlOpener>()) {
    SetupScreenModel::Dependencies d;
    d.permissions = permissions_;
    d.network = network_;
    d.checks = checks_;
    d.services = {access_, std::move(opener), log_.get()};
    d.center = &center_;
    d.settings = [] {
      Settings settings = Settings::testDefaults();
      settings.webSiteHost = "www.example.dk";
      return test::makeSettings(std::move(settings));
    }();
    model_ = onMain([&] {
      auto model = SetupScreenModel::make(std::move(d), [this] { ++completions_; });
      model->setObserver([this] { ++changes_; });
      return model;
    });
  }

  bool canContinue() {
    rt_->runUntilIdle();
    return onMain([&] { return model_->canContinue(); });
  }
  std::vector<std::string> checklist() {
    rt_->runUntilIdle();
    return onMain([&] { return describe(model_->checklist()); });
  }
  std::string networkMessage() {
    rt_->runUntilIdle();
    return onMain([&] { return model_->checklist().network.message; });
  }

  std::shared_ptr<SerialQueue> networkQueue_ = SerialQueue::make("net.monitor");
  std::shared_ptr<NetworkContext> network_;
  std::atomic<int> completions_{0};
  std::atomic<int> changes_{0};
  std::shared_ptr<SetupScreenModel> model_;
};

TEST_F(SetupScreenModelTest, TheGateFollowsTheScreenRecordingBitWhileTheScreenStays) {
  makeModel();
  EXPECT_TRUE(canContinue()) << "an unwritten mask reads as granted";
  struct Step {
    std::int64_t bit;
    bool denied;
    bool expected;
  };
  const std::vector<Step> steps = {
      {kSetupScreenBit, true, false},
      {PermissionRule(PermissionRule::chrome).bit(), true, false},
      {kSetupScreenBit, false, true},
      {PermissionRule(PermissionRule::chrome).bit(), false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.bit) + (step.denied ? " denied" : " granted"));
    const int before = changes_;
    permissions_->update(step.bit, step.denied);
    EXPECT_EQ(canContinue(), step.expected);
    EXPECT_GT(changes_, before) << "the screen is told to redraw";
  }
}

TEST_F(SetupScreenModelTest, TheGateFollowsACheckPassWhoseNoticeGoesElsewhere) {
  // The mask's notices reach another centre: only the check model's change tells the screen.
  NotificationCenter elsewhere;
  permissions_ = std::make_shared<PermissionsContext>(defaults_, elsewhere);
  makeModel();
  // A granted pass first: the undetermined row would stay so on a refusal, and the list not change.
  onMain([&] { model_->checkModel().check(); });
  rt_->runUntilIdle();
  ASSERT_TRUE(canContinue());
  access_->setCheck(platform::CaptureCheck::declined());
  onMain([&] { model_->checkModel().check(); });
  rt_->runUntilIdle();
  EXPECT_EQ(permissions_->rawMask() & kSetupScreenBit, kSetupScreenBit);
  EXPECT_FALSE(canContinue());
}

TEST_F(SetupScreenModelTest, AWaylandSessionCannotBeRecordedAndTheCardSaysWhy) {
  access_->setSessionObservationLimit(platform::observationLimit("wayland", ""));
  makeModel();
  onMain([&] { model_->checkModel().check(); });
  rt_->runUntilIdle();
  EXPECT_EQ(permissions_->rawMask() & kSetupScreenBit, kSetupScreenBit)
      << "the capture that works is not asked";
  EXPECT_FALSE(canContinue());
  const auto card = onMain([&] { return model_->checklist().screenRecording; });
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Skærmoptagelse");
  EXPECT_EQ(card->message, SetupScreenModel::kWaylandMessage);
  EXPECT_FALSE(card->passed);
  EXPECT_FALSE(card->showsGrantButton()) << "no pane grants it";
  EXPECT_NE(log_.text().find("Skærmoptagelse: ikke givet (Wayland-session (XDG_SESSION_TYPE=wayland): kun "
                             "X11-programmer kan ses"),
            std::string::npos)
      << log_.text();
}

// The environment can be cleared before the client starts; an X server running under Wayland still
// says so itself.
TEST_F(SetupScreenModelTest, AnXWaylandServerWithACleanedEnvironmentCannotBeRecordedEither) {
  access_->setSessionObservationLimit(platform::observationLimit("x11", ""));
  access_->setServerObservationLimit("Wayland-session (X server: XWAYLAND)");
  makeModel();
  onMain([&] { model_->checkModel().check(); });
  rt_->runUntilIdle();
  EXPECT_EQ(permissions_->rawMask() & kSetupScreenBit, kSetupScreenBit);
  EXPECT_FALSE(canContinue());
  const auto card = onMain([&] { return model_->checklist().screenRecording; });
  ASSERT_TRUE(card);
  EXPECT_EQ(card->message, SetupScreenModel::kWaylandMessage);
  EXPECT_NE(log_.text().find("Skærmoptagelse: ikke givet (Wayland-session (X server: XWAYLAND): kun "
                             "X11-programmer kan ses"),
            std::string::npos)
      << log_.text();
}

TEST_F(SetupScreenModelTest, PressingGoToLoginReadsTheMaskAgain) {
  makeModel();
  ASSERT_TRUE(canContinue());
  // The denial's notice is still queued behind the press.
  onMain([&] {
    permissions_->update(kSetupScreenBit, true);
    model_->continueToLogin();
  });
  rt_->runUntilIdle();
  EXPECT_EQ(completions_, 0) << "a press while not granted does nothing";
  EXPECT_FALSE(canContinue());

  onMain([&] {
    permissions_->update(kSetupScreenBit, false);
    model_->continueToLogin();
  });
  rt_->runUntilIdle();
  EXPECT_EQ(completions_, 1);
}

TEST_F(SetupScreenModelTest, TheNetworkCardStartsFromTheContext) {
  for (const bool online : {false, true}) {
    SCOPED_TRACE(online ? "online" : "offline");
    onMain([&] { model_.reset(); });
    network_ = makeNetwork(online, std::make_shared<test::FakePathMonitor>(), &center_);
    makeModel();
    EXPECT_EQ(networkMessage(),
              online ? "Din netværksforbindelse fungerer" : "Din netværksforbindelse er nede");
  }
}

TEST_F(SetupScreenModelTest, TheNetworkCardFollowsItsContextsNotices) {
  auto monitor = std::make_shared<test::FakePathMonitor>();
  network_ = makeNetwork(true, monitor, &center_);
  makeModel();
  const int before = changes_;
  monitor->reportSatisfied(false);
  EXPECT_EQ(networkMessage(), "Din netværksforbindelse er nede");
  EXPECT_EQ(changes_, before + 1);
  monitor->reportSatisfied(true);
  EXPECT_EQ(networkMessage(), "Din netværksforbindelse fungerer");
}

TEST_F(SetupScreenModelTest, OnlyTheContextsOwnNoticeCounts) {
  // The context reports to another centre, so the screen sees its change only through notices posted here.
  NotificationCenter elsewhere;
  auto monitor = std::make_shared<test::FakePathMonitor>();
  network_ = makeNetwork(true, monitor, &elsewhere);
  auto other = makeNetwork(false, std::make_shared<test::FakePathMonitor>(), &elsewhere);
  makeModel();
  monitor->reportSatisfied(false);
  rt_->runUntilIdle();
  ASSERT_FALSE(network_->isOnline());

  const std::string name(notification::networkAvailabilityDidChange);
  struct Case {
    std::string name;
    std::any object;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no object", {}, "Din netværksforbindelse fungerer"},
      {"another context", std::any(other), "Din netværksforbindelse fungerer"},
      {"a raw pointer to the context", std::any(network_.get()), "Din netværksforbindelse fungerer"},
      {"the context", std::any(network_), "Din netværksforbindelse er nede"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center_.post(name, c.object);
    EXPECT_EQ(networkMessage(), c.expected);
  }
}

TEST_F(SetupScreenModelTest, PollingRunsWhileShownAndStopsWhenHidden) {
  makeModel();
  rt_->advance(20);
  EXPECT_EQ(diskReads_, 0) << "no pass before the screen shows";
  onMain([&] { model_->shown(); });
  rt_->runUntilIdle();
  EXPECT_EQ(diskReads_, 1);
  rt_->advance(10);
  EXPECT_EQ(diskReads_, 3);
  onMain([&] { model_->hidden(); });
  rt_->advance(20);
  EXPECT_EQ(diskReads_, 3);
  EXPECT_EQ(checklist(),
            (std::vector<std::string>{"Skærmoptagelse green", "Program version green", "Operativsystem green",
                                      "Harddisk plads green", "Netværkstest green"}));

  // The model still follows the mask while hidden.
  permissions_->update(PermissionRule(PermissionRule::edge).bit(), true);
  EXPECT_EQ(checklist().back(), "Edge orange button");
}

TEST_F(SetupScreenModelTest, NothingRunsAfterTheModelIsGone) {
  auto monitor = std::make_shared<test::FakePathMonitor>();
  network_ = makeNetwork(true, monitor, &center_);
  makeModel();
  // A pass in flight outlives the model.
  transport_->enqueueUnanswered();
  onMain([&] { model_->shown(); });
  rt_->runUntilIdle();
  onMain([&] {
    permissions_->update(kSetupScreenBit, true);
    model_.reset();
  });
  const int before = changes_;
  monitor->reportSatisfied(false);
  transport_->cancelAll();
  rt_->advance(30);
  EXPECT_EQ(changes_, before);
  EXPECT_EQ(diskReads_, 1);
}

TEST_F(SetupScreenModelTest, TheTermsButtonPrintsItsNameAndOpensTheTerms) {
  auto opener = std::make_shared<test::FakeUrlOpener>();
  makeModel(opener);
  testing::internal::CaptureStdout();
  onMain([&] { model_->openTerms(); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Betingelser og vilkår\n");
  EXPECT_EQ(opener->calls(), std::vector<std::string>{"https://www.example.dk/vilkaar-betingelser"});
}

TEST_F(SetupScreenModelTest, GrantButtonsRunTheRowsOwnActions) {
  auto opener = std::make_shared<test::FakeUrlOpener>(false);
  makeModel(opener);
  permissions_->update(kSetupScreenBit, true);
  permissions_->update(PermissionRule(PermissionRule::opera).bit(), true);
  rt_->runUntilIdle();
  const auto checklist = onMain([&] { return model_->checklist(); });
  ASSERT_TRUE(checklist.screenRecording && checklist.screenRecording->showsGrantButton());
  ASSERT_EQ(checklist.browsers.size(), 1u);

  checklist.screenRecording->action();
  EXPECT_EQ(access_->requestCount(), 1);
  rt_->advance(0.5);
  checklist.browsers[0].action();
  EXPECT_EQ(opener->calls(),
            (std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"}));
}

}  // namespace
}  // namespace qv
