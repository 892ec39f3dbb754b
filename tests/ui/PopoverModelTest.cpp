#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/NotificationNames.h"
#include "runtime/Clock.h"
#include "session/ExamExtensionSnapshot.h"
#include "session/ExamStateSnapshot.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/PopoverModel.h"

namespace qv {
namespace {

using Anchor = PopoverModel::Anchor;
using Notice = PopoverModel::Notice;
using Rect = PopoverModel::Rect;

const Rect kScreen{0, 0, 1920, 1080};
const Rect kTrayIcon{1700, 2, 24, 22};

// What the presenter was asked to do, and when (uptime).
struct Event {
  enum Kind { show, close, permissions } kind;
  double at;
  std::optional<std::string> title;
};

class FakePresenter final : public PopoverModel::Presenter {
 public:
  void showNotice(const Notice& notice, const Anchor&) override {
    std::lock_guard lock(mutex_);
    events_.push_back({Event::show, uptimeNow(), notice.title});
    notices_.push_back(notice);
  }
  void closeNotice() override {
    std::lock_guard lock(mutex_);
    events_.push_back({Event::close, uptimeNow(), std::nullopt});
  }
  void showPermissions(const Anchor& anchor) override {
    std::lock_guard lock(mutex_);
    events_.push_back({Event::permissions, uptimeNow(), std::nullopt});
    permissionAnchors_.push_back(anchor);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<Anchor> permissionAnchors() const {
    std::lock_guard lock(mutex_);
    return permissionAnchors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Notice> notices_;
  std::vector<Anchor> permissionAnchors_;
};

// The anchor the model sees, changeable between steps of virtual time; counts the checks.
class FakeAnchor {
 public:
  void set(std::optional<Anchor> anchor) {
    std::lock_guard lock(mutex_);
    anchor_ = std::move(anchor);
  }
  int checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  PopoverModel::AnchorProvider provider() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++checks_;
      return anchor_;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Anchor> anchor_;
  int checks_ = 0;
};

Anchor settled(Rect window = kTrayIcon) {
  return Anchor{window, true, kScreen};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class PopoverModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = onMain([&] {
      auto model = PopoverModel::make({&presenter_, &center_, log_.get(), &traces_});
      model->setAnchorProvider(anchor_.provider());
      return model;
    });
    mark();
  }

  void TearDown() override {
    onMain([&] { model_.reset(); });
    rt_->runUntilIdle();
  }

  template <class F>
  auto onMain(F f) -> std::invoke_result_t<F&> {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }

  void enqueue(const std::string& title) {
    onMain([&] { model_->enqueueNotification(title, "besked", "green"); });
  }
  void click() {
    onMain([&] { model_->dismissCurrentNotification(true); });
  }
  std::size_t pending() {
    return onMain([&] { return model_->pendingCount(); });
  }
  bool showing() {
    return onMain([&] { return model_->isShowingNotice(); });
  }
  // Times below count from the last mark.
  void mark() { base_ = uptimeNow(); }
  // Moves virtual time to just after `seconds` past the mark (deadlines summed from 0.2 s steps may
  // differ from the product in the last bit).
  void advanceTo(double seconds) {
    const double step = base_ + seconds + kSlack - uptimeNow();
    if (step > 0) rt_->advance(step);
  }
  // When the presenter's last (or i-th) event came, after the mark.
  double lastAt() {
    const auto events = presenter_.events();
    return events.empty() ? -1 : events.back().at - base_;
  }
  double at(std::size_t i) { return presenter_.events().at(i).at - base_; }
  static constexpr double kSlack = 1e-6;
  std::string traces() {
    return onMain([&] { return traces_.str(); });
  }

  test::ScopedVirtualRuntime rt_;
  test::TempHome home_{"qv-popover"};
  test::PrivateLog log_{home_.root() / "log"};
  NotificationCenter center_;
  double base_ = uptimeNow();  // test thread
  FakePresenter presenter_;
  FakeAnchor anchor_;
  std::ostringstream traces_;  // written on the main queue
  std::shared_ptr<PopoverModel> model_;
};

TEST_F(PopoverModelTest, TheSessionsNotificationsBecomeNoticesOrTraces) {
  ExamContext::Snapshot times;
  times.start = Date(1000);
  times.calculatedEnd = Date(4600);
  ExamContext::Snapshot later = times;
  later.calculatedEnd = Date(5200);
  later.studentExtensionSeconds = 600;
  const ExamStateSnapshot waiting{ExamContext::State::waiting, times};
  const ExamStateSnapshot running{ExamContext::State::inProgress, times};
  const ExamStateSnapshot none{ExamContext::State::none, times};
  const ExamExtensionSnapshot student{ExamContext::ExtensionType::student, times, later};
  const ExamExtensionSnapshot exam{ExamContext::ExtensionType::exam, times, later};
  const ExamExtensionSnapshot noKind{ExamContext::ExtensionType::none, times, later};
  const auto noticeOf = [](const SnapshotInfo& info) { return Notice{info.title, info.message, info.icon}; };

  struct Case {
    const char* name;
    std::string_view notification;
    std::any object;
    std::vector<Notice> notices;
    std::string traces;
  };
  const std::vector<Case> cases = {
      {"waiting",
       notification::examStateDidChange,
       waiting,
       {noticeOf(*waiting.info())},
       "✅ Showing notification popover: Success!\n"},
      {"in progress",
       notification::examStateDidChange,
       running,
       {noticeOf(*running.info())},
       "✅ Showing notification popover: Starter...\n"},
      {"state without info",
       notification::examStateDidChange,
       none,
       {},
       "ℹ️ ExamStateSnapshot has no info (state: none)\n"},
      {"state without object",
       notification::examStateDidChange,
       {},
       {},
       "⚠️ examStateDidChange notification received but no ExamStateSnapshot\n"},
      {"state with another object",
       notification::examStateDidChange,
       student,
       {},
       "⚠️ examStateDidChange notification received but no ExamStateSnapshot\n"},
      {"more time for the student", notification::examTimeDidChange, student, {noticeOf(student.info())}, ""},
      {"exam times changed", notification::examTimeDidChange, exam, {noticeOf(exam.info())}, ""},
      {"time change of no kind", notification::examTimeDidChange, noKind, {}, ""},
      {"time change with a state object", notification::examTimeDidChange, running, {}, ""},
      {"time change without object", notification::examTimeDidChange, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] { traces_.str(""); });
    anchor_.set(settled());
    const auto before = presenter_.notices().size();
    center_.post(std::string(c.notification), c.object);
    rt_->advance(0.25);
    const std::vector<Notice> all = presenter_.notices();
    const std::vector<Notice> shown(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(shown, c.notices);
    EXPECT_EQ(traces(), c.traces);
    EXPECT_EQ(pending(), 0u);
    if (!c.notices.empty()) click();
  }
  EXPECT_EQ(presenter_.notices().size(), 4u);
}

TEST_F(PopoverModelTest, ASettledAnchorShowsTheNoticeOnTheSecondCheckForTheDisplayTime) {
  struct Case {
    double displayTime;
    double closesAt;
  };
  const std::vector<Case> cases = {{3, 3.2}, {0, 10.2}, {-5, 10.2}, {25, 25.2}};
  double x = 1600;
  for (const auto& c : cases) {
    SCOPED_TRACE("display time " + std::to_string(c.displayTime));
    onMain([&] { model_->setDisplayTime(c.displayTime); });
    // Somewhere new each time: the first check sees no earlier frame there.
    anchor_.set(settled(Rect{x -= 30, 2, 24, 22}));
    const auto before = presenter_.events().size();
    mark();
    enqueue("notice");
    advanceTo(0.19);
    EXPECT_EQ(presenter_.events().size(), before);
    advanceTo(0.2);
    ASSERT_EQ(presenter_.events().size(), before + 1);
    EXPECT_EQ(presenter_.events().back().kind, Event::show);
    EXPECT_NEAR(lastAt(), 0.2, kSlack);

    advanceTo(c.closesAt - 0.01);
    EXPECT_TRUE(showing());
    advanceTo(c.closesAt);
    EXPECT_FALSE(showing());
    ASSERT_EQ(presenter_.events().size(), before + 2);
    EXPECT_EQ(presenter_.events().back().kind, Event::close);
    EXPECT_NEAR(lastAt(), c.closesAt, kSlack);
    advanceTo(30);
  }
}

TEST_F(PopoverModelTest, AnAnchorThatNeverSettlesIsCheckedTwentySevenTimesThenTheNoticesAreDropped) {
  struct Case {
    const char* name;
    std::optional<Anchor> anchor;
  };
  const std::vector<Case> cases = {
      {"no anchor", std::nullopt},
      {"no window", Anchor{std::nullopt, true, kScreen}},
      {"window hidden", Anchor{kTrayIcon, false, kScreen}},
      {"on no screen", Anchor{kTrayIcon, true, std::nullopt}},
      {"no width", Anchor{Rect{1700, 2, 0, 22}, true, kScreen}},
  };
  int checks = 0;
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    anchor_.set(c.anchor);
    mark();
    enqueue("notice");
    advanceTo(5.19);
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(anchor_.checks() - checks, 26);
    advanceTo(5.2);
    EXPECT_EQ(pending(), 0u);
    advanceTo(20);
    EXPECT_EQ(anchor_.checks() - checks, 27);
    EXPECT_TRUE(presenter_.events().empty());
    ++warnings;
    EXPECT_EQ(occurrences(log_.text(), PopoverModel::kGiveUpLine), warnings);
    checks = anchor_.checks();
  }
}

TEST_F(PopoverModelTest, NoticesThatArriveWhileARetryIsPendingAreNotCountedAsChecks) {
  anchor_.set(Anchor{kTrayIcon, false, kScreen});
  mark();
  enqueue("first");
  advanceTo(0.1);
  enqueue("second");
  advanceTo(0.3);
  enqueue("third");
  advanceTo(5.19);
  EXPECT_EQ(pending(), 3u);
  advanceTo(5.2);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(anchor_.checks(), 27 + 2);
  EXPECT_EQ(occurrences(log_.text(), PopoverModel::kGiveUpLine), 1u);

  // Giving up starts the count afresh for the next notice.
  advanceTo(10);
  mark();
  enqueue("fourth");
  advanceTo(5.19);
  EXPECT_EQ(pending(), 1u);
  advanceTo(5.2);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(occurrences(log_.text(), PopoverModel::kGiveUpLine), 2u);
}

TEST_F(PopoverModelTest, AnAnchorThatIsShownButNeverSettlesPassesTheWeakerTestOnTheTwentySixthCheck) {
  struct Case {
    const char* name;
    std::vector<Rect> frames;  // one per check, the last repeated
  };
  const std::vector<Case> cases = {
      {"at the bottom of its screen", {Rect{1700, 1050, 24, 22}}},
      {"middle just below the top band", {Rect{1700, 50, 24, 20}}},
      {"at the screen's left edge", {Rect{0, 2, 24, 22}}},
      {"moving on every check", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = anchor_.checks();
    const auto shownBefore = presenter_.notices().size();
    for (int check = 1; check <= 26; ++check) {
      const Rect frame = c.frames.empty() ? Rect{1600.0 + check, 2, 24, 22} : c.frames.front();
      anchor_.set(Anchor{frame, true, kScreen});
      if (check == 1) {
        mark();
        enqueue("notice");
      }
      advanceTo(0.2 * (check - 1));
      EXPECT_EQ(presenter_.notices().size(), shownBefore + (check == 26 ? 1 : 0)) << "check " << check;
    }
    EXPECT_NEAR(lastAt(), 5.0, kSlack);
    EXPECT_EQ(anchor_.checks() - before, 26);
    click();
    advanceTo(20);
    anchor_.set(std::nullopt);
  }
  EXPECT_EQ(occurrences(log_.text(), PopoverModel::kGiveUpLine), 0u);
}

TEST_F(PopoverModelTest, TheStandInAnchorAtTheTopRightPassesTheAnchorTest) {
  const std::vector<Rect> screens = {kScreen, Rect{1920, 0, 1280, 1024}, Rect{-1280, 300, 1280, 800}};
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.x);
    const Rect anchor = PopoverModel::topRightAnchor(screen);
    EXPECT_GT(anchor.x, screen.x);
    EXPECT_LE(anchor.x + anchor.width, screen.x + screen.width);
    anchor_.set(Anchor{anchor, true, screen});
    mark();
    enqueue("notice");
    advanceTo(0.19);
    EXPECT_FALSE(showing());
    advanceTo(0.2);
    EXPECT_TRUE(showing());
    click();
  }
}

TEST_F(PopoverModelTest, ATrayThatDocksAtAnyEdgeSettlesThereOnTheSecondCheck) {
  struct Case {
    const char* name;
    Rect frame;
    bool settles;
  };
  const std::vector<Case> cases = {
      {"bottom right", Rect{1880, 1056, 24, 22}, true},
      {"bottom left", Rect{4, 1056, 24, 22}, true},
      {"right edge, halfway down", Rect{1894, 500, 24, 22}, true},
      {"left edge, at the screen's side", Rect{0, 500, 24, 22}, true},
      {"top right", Rect{1880, 2, 24, 22}, true},
      {"the middle of the screen", Rect{900, 500, 24, 22}, false},
      {"the screen's origin: not placed yet", Rect{0, 0, 24, 22}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Anchor anchor{c.frame, true, kScreen};
    anchor.anyEdge = true;
    anchor_.set(anchor);
    mark();
    enqueue("notice");
    advanceTo(0.19);
    EXPECT_FALSE(showing());
    advanceTo(0.2);
    EXPECT_EQ(showing(), c.settles);
    // Otherwise only the weaker test lets it through, on the 26th check.
    advanceTo(4.9);
    EXPECT_EQ(showing(), c.settles);
    advanceTo(5.0);
    EXPECT_TRUE(showing());
    click();
    anchor_.set(std::nullopt);
    advanceTo(20);
  }
}

TEST_F(PopoverModelTest, NoticesAreShownOneAtATimeEachForItsFullTime) {
  onMain([&] { model_->setDisplayTime(3); });
  anchor_.set(settled());
  enqueue("one");
  enqueue("two");
  advanceTo(0.1);
  enqueue("three");
  advanceTo(20);
  const std::vector<Event> events = presenter_.events();
  // The second notice's own check finds the anchor where the first check saw it: shown at once.
  ASSERT_EQ(events.size(), 6u);
  const std::vector<std::pair<Event::Kind, double>> expected = {{Event::show, 0}, {Event::close, 3},
                                                                {Event::show, 3}, {Event::close, 6},
                                                                {Event::show, 6}, {Event::close, 9}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].kind, expected[i].first);
    EXPECT_NEAR(at(i), expected[i].second, kSlack);
  }
  EXPECT_EQ(events[0].title, "one");
  EXPECT_EQ(events[2].title, "two");
  EXPECT_EQ(events[4].title, "three");
}

TEST_F(PopoverModelTest, AClickClosesTheNoticeAtOnceAndItsTimerNeverClosesTheNextOne) {
  onMain([&] { model_->setDisplayTime(3); });
  anchor_.set(settled());
  enqueue("one");
  enqueue("two");
  advanceTo(1);
  click();
  std::vector<Event> events = presenter_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, Event::close);
  EXPECT_NEAR(at(1), 1, kSlack);
  EXPECT_EQ(events[2].kind, Event::show);
  EXPECT_EQ(events[2].title, "two");
  EXPECT_NEAR(at(2), 1, kSlack);

  advanceTo(3.9);  // the first notice's time would have run out at 3
  EXPECT_TRUE(showing());
  advanceTo(4);
  EXPECT_FALSE(showing());

  // A stray click with nothing shown closes nothing.
  click();
  EXPECT_EQ(presenter_.events().size(), 4u);
}

TEST_F(PopoverModelTest, TheNextNoticeWaitsWhenTheAnchorMovedWhileTheFirstWasShown) {
  onMain([&] { model_->setDisplayTime(2); });
  anchor_.set(settled());
  enqueue("one");
  enqueue("two");
  advanceTo(1);
  anchor_.set(settled(Rect{1650, 2, 24, 22}));
  advanceTo(2.1);
  EXPECT_FALSE(showing());
  advanceTo(2.2);
  EXPECT_TRUE(showing());
  EXPECT_EQ(presenter_.events().back().title, "two");
}

TEST_F(PopoverModelTest, ThePermissionsPopoverNeedsAnAnchorAndIsNewEachTime) {
  onMain([&] { model_->setAnchorProvider({}); });
  onMain([&] { model_->showPermissionsPopover(); });
  EXPECT_TRUE(presenter_.events().empty());
  EXPECT_EQ(traces(), "⚠️ Cannot show permissions popover - no target button\n");

  onMain([&] { model_->setAnchorProvider(anchor_.provider()); });
  anchor_.set(settled());
  enqueue("notice");
  advanceTo(0.2);
  EXPECT_TRUE(showing());
  onMain([&] { model_->showPermissionsPopover(); });
  onMain([&] { model_->showPermissionsPopover(); });
  EXPECT_TRUE(showing());  // beside the notice
  ASSERT_EQ(presenter_.permissionAnchors().size(), 2u);
  EXPECT_EQ(presenter_.permissionAnchors()[0].window, kTrayIcon);
  EXPECT_EQ(traces(), "⚠️ Cannot show permissions popover - no target button\n");
}

TEST_F(PopoverModelTest, NothingRunsForAModelThatIsGone) {
  anchor_.set(settled());
  enqueue("one");
  advanceTo(0.2);
  enqueue("two");
  onMain([&] { model_.reset(); });
  const auto events = presenter_.events().size();
  const int checks = anchor_.checks();
  advanceTo(30);
  center_.post(std::string(notification::examStateDidChange),
               ExamStateSnapshot{ExamContext::State::inProgress, {}});
  rt_->runUntilIdle();
  EXPECT_EQ(presenter_.events().size(), events);
  EXPECT_EQ(anchor_.checks(), checks);
  EXPECT_EQ(traces(), "");
}

}  // namespace
}  // namespace qv
