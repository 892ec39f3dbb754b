#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/NotificationNames.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeUrlOpener.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/PermissionsPopoverModel.h"

namespace qv {
namespace {

using PopoverRow = PermissionsPopoverModel::Row;
using Lines = std::vector<std::pair<std::string, bool>>;

const std::string kAutomationPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";

// The input-monitoring probe as the popover sees it; touched from the test thread and the main queue.
class FakeKeystrokes {
 public:
  void set(bool enabled, int attempts, bool granted) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    attempts_ = attempts;
    granted_ = granted;
  }
  void setGranted(bool granted) {
    std::lock_guard lock(mutex_);
    granted_ = granted;
  }
  int grantReads() const {
    std::lock_guard lock(mutex_);
    return grantReads_;
  }
  std::vector<bool> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<double> settingsOpenedAt() const {
    std::lock_guard lock(mutex_);
    return settingsOpenedAt_;
  }

  PermissionsPopoverModel::KeystrokeAccess access() {
    return {
        [this] {
          std::lock_guard lock(mutex_);
          return attempts_ > 0 || enabled_;
        },
        [this] {
          std::lock_guard lock(mutex_);
          ++grantReads_;
          return granted_;
        },
        [this](bool activate) {
          std::lock_guard lock(mutex_);
          ++attempts_;
          requests_.push_back(activate);
        },
        [this] {
          std::lock_guard lock(mutex_);
          settingsOpenedAt_.push_back(uptimeNow());
        },
    };
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  int attempts_ = 0;
  bool granted_ = false;
  int grantReads_ = 0;
  std::vector<bool> requests_;
  std::vector<double> settingsOpenedAt_;
};

class PermissionsPopoverModelTest : public ::testing::Test {
 protected:
  PermissionsPopoverModelTest() { defaults_->wipe(); }
  ~PermissionsPopoverModelTest() override {
    onMain([&] { model_.reset(); });
    rt_->runUntilIdle();
  }

  template <class F>
  auto onMain(F f) -> std::invoke_result_t<F&> {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }

  void open() {
    model_ = onMain([&] {
      auto model = PermissionsPopoverModel::make(
          permissions_, keystrokes_.access(),
          {std::make_shared<test::FakeScreenCaptureAccess>(), opener_, &test::quietLog()}, &center_);
      model->setOnChange([this] { ++changes_; });  // main queue
      return model;
    });
  }
  void deny(PermissionRule rule, bool denied = true) {
    permissions_->update(rule.bit(), denied);
    rt_->runUntilIdle();
  }
  PermissionsPopoverModel::Content content() {
    return onMain([&] { return model_->content(); });
  }
  static Lines lines(const std::vector<PopoverRow>& rows) {
    Lines out;
    for (const auto& row : rows) out.emplace_back(row.title, row.isGranted);
    return out;
  }
  Lines permissionLines() { return lines(content().permissions); }
  Lines browserLines() { return lines(content().deniedBrowsers); }
  int changes() {
    return onMain([&] { return changes_; });
  }
  // Presses the missing state of the row titled `title`, as the view would.
  void press(const std::string& title) {
    onMain([&] {
      auto c = model_->content();
      for (const auto* rows : {&c.permissions, &c.deniedBrowsers}) {
        for (const auto& row : *rows) {
          if (row.title == title) {
            row.action();
            return;
          }
        }
      }
      ADD_FAILURE() << "no row " << title;
    });
  }

  test::TempHome home_{"qv-permpopover"};
  test::ScopedVirtualRuntime rt_;
  NotificationCenter center_;
  std::shared_ptr<DefaultsSuite> defaults_ = home_.suite();
  std::shared_ptr<PermissionsContext> permissions_ = std::make_shared<PermissionsContext>(defaults_, center_);
  FakeKeystrokes keystrokes_;
  std::shared_ptr<test::FakeUrlOpener> opener_ = std::make_shared<test::FakeUrlOpener>();
  std::shared_ptr<PermissionsPopoverModel> model_;
  int changes_ = 0;  // main queue
};

TEST_F(PermissionsPopoverModelTest, TheRowsFollowTheMaskAndTheKeystrokeCounting) {
  struct Case {
    const char* name;
    std::vector<PermissionRule> denied;  // in this order
    bool enabled;
    int attempts;
    bool granted;
    Lines permissions;
    std::vector<std::string> browsers;
  };
  const std::vector<Case> cases = {
      {"all granted, counting off, never asked", {}, false, 0, true, {{"Skærmoptagelse", true}}, {}},
      {"screen recording refused",
       {PermissionRule::screenRecording},
       false,
       0,
       false,
       {{"Skærmoptagelse", false}},
       {}},
      {"counting off but access asked once",
       {},
       false,
       1,
       false,
       {{"Skærmoptagelse", true}, {"Tastaturaktivitet", false}},
       {}},
      {"counting on and granted",
       {},
       true,
       0,
       true,
       {{"Skærmoptagelse", true}, {"Tastaturaktivitet", true}},
       {}},
      {"browsers listed by bit, whatever the order of refusal",
       {PermissionRule::dia, PermissionRule::edge, PermissionRule::arc},
       false,
       0,
       true,
       {{"Skærmoptagelse", true}},
       {"Edge", "Arc", "Dia"}},
      {"the keystroke bit is no browser",
       {PermissionRule::keystroke, PermissionRule::safari},
       false,
       0,
       true,
       {{"Skærmoptagelse", true}},
       {"Safari"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] { model_.reset(); });
    defaults_->wipe();
    for (const auto rule : c.denied) deny(rule);
    keystrokes_.set(c.enabled, c.attempts, c.granted);
    open();
    EXPECT_EQ(permissionLines(), c.permissions);
    const auto browsers = content().deniedBrowsers;
    std::vector<std::string> titles;
    for (const auto& row : browsers) {
      titles.push_back(row.title);
      EXPECT_FALSE(row.isGranted);
    }
    EXPECT_EQ(titles, c.browsers);
    for (const auto rule : c.denied) deny(rule, false);
  }
}

TEST_F(PermissionsPopoverModelTest, TheMaskIsReadOnEveryChangeNoticeAndTheGrantAtEveryTick) {
  keystrokes_.set(true, 0, false);
  deny(PermissionRule::edge);
  deny(PermissionRule::arc);
  open();
  const int readsAtOpening = keystrokes_.grantReads();
  EXPECT_EQ(readsAtOpening, 1);

  // The grant: picked up at the next 2-second tick only.
  keystrokes_.setGranted(true);
  rt_->advance(1.9);
  EXPECT_EQ(permissionLines(), (Lines{{"Skærmoptagelse", true}, {"Tastaturaktivitet", false}}));
  EXPECT_EQ(changes(), 0);
  rt_->advance(0.1);
  EXPECT_EQ(permissionLines(), (Lines{{"Skærmoptagelse", true}, {"Tastaturaktivitet", true}}));
  EXPECT_EQ(changes(), 1);
  rt_->advance(4);
  EXPECT_EQ(keystrokes_.grantReads(), readsAtOpening + 3);
  EXPECT_EQ(changes(), 3);

  // A browser allowed again goes at the next change notice.
  deny(PermissionRule::edge, false);
  EXPECT_EQ(browserLines(), (Lines{{"Arc", false}}));
  EXPECT_EQ(changes(), 4);

  // The mask is not read at the ticks: a change made without a notice here waits for one.
  NotificationCenter elsewhere;
  PermissionsContext unseen(defaults_, elsewhere);
  unseen.update(PermissionRule(PermissionRule::screenRecording).bit(), true);
  unseen.update(PermissionRule(PermissionRule::arc).bit(), false);
  rt_->advance(10);
  EXPECT_EQ(permissionLines()[0], (std::pair<std::string, bool>{"Skærmoptagelse", true}));
  EXPECT_EQ(browserLines(), (Lines{{"Arc", false}}));
  center_.post(std::string(notification::permissionsDidChange));
  rt_->runUntilIdle();
  EXPECT_EQ(permissionLines()[0], (std::pair<std::string, bool>{"Skærmoptagelse", false}));
  EXPECT_TRUE(browserLines().empty());
}

TEST_F(PermissionsPopoverModelTest, EachMissingRowLeadsToItsRemedy) {
  deny(PermissionRule::screenRecording);
  deny(PermissionRule::brave);
  keystrokes_.set(false, 0, false);
  open();
  EXPECT_EQ(permissionLines().size(), 1u);

  press("Skærmoptagelse");
  press("Brave");
  EXPECT_EQ(opener_->calls(),
            (std::vector<std::string>{PermissionsPopoverModel::kScreenCapturePane, kAutomationPane}));

  // The keystroke row, once shown: ask for access with activation now, open the settings half a second later.
  keystrokes_.set(true, 0, false);
  const double pressedAt = uptimeNow();
  press("Tastaturaktivitet");
  EXPECT_EQ(keystrokes_.requests(), std::vector<bool>{true});
  rt_->advance(0.49);
  EXPECT_TRUE(keystrokes_.settingsOpenedAt().empty());
  rt_->advance(0.01);
  ASSERT_EQ(keystrokes_.settingsOpenedAt().size(), 1u);
  EXPECT_NEAR(keystrokes_.settingsOpenedAt()[0] - pressedAt, 0.5, 1e-9);

  // Asking once keeps the row even with counting switched off again.
  keystrokes_.set(false, 1, false);
  EXPECT_EQ(permissionLines().size(), 2u);
  EXPECT_EQ(opener_->calls().size(), 2u);
}

TEST_F(PermissionsPopoverModelTest, AReleasedPopoverNeitherTicksNorListens) {
  keystrokes_.set(true, 0, true);
  open();
  rt_->advance(2);
  EXPECT_EQ(changes(), 1);
  onMain([&] { model_.reset(); });
  const int reads = keystrokes_.grantReads();
  rt_->advance(10);
  deny(PermissionRule::chrome);
  EXPECT_EQ(keystrokes_.grantReads(), reads);
  EXPECT_EQ(changes(), 1);
}

TEST(PermissionsPopoverModelNames, EveryWordIsCapitalised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"safari", "Safari"},
      {"FIREFOX", "Firefox"},
      {"microsoft edge", "Microsoft Edge"},
      {"dia", "Dia"},
      {"", ""},
      {"øre sol", "øre Sol"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(PermissionsPopoverModel::capitalised(name), expected) << name;
  }
}

}  // namespace
}  // namespace qv
