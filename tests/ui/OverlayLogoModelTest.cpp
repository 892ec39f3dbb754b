#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"
#include "session/PermissionRule.h"
#include "session/PermissionsContext.h"
#include "support/FakePathMonitor.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/OverlayLogoModel.h"

namespace qv {
namespace {

using State = ExamContext::State;

// A bridge and a logo model on virtual time. Mask changes are announced on a centre of their own, so
// that the logo hears of them only when the test says so.
struct LogoWorld {
  test::ScopedVirtualRuntime rt;
  test::TempHome home;
  test::PrivateLog log{home.root()};
  NotificationCenter center;
  NotificationCenter maskCenter;
  std::shared_ptr<PermissionsContext> permissions;
  std::shared_ptr<test::FakePathMonitor> monitor = std::make_shared<test::FakePathMonitor>();
  std::shared_ptr<NetworkContext> network;
  std::shared_ptr<ExamBridge> bridge;
  std::shared_ptr<OverlayLogoModel> model;
  // Every change the model announced: the uptime and the scale asked for then.
  std::vector<std::pair<double, double>> changes;

  LogoWorld() {
    auto defaults = home.suite();
    defaults->wipe();
    permissions = std::make_shared<PermissionsContext>(defaults, maskCenter);
    network = NetworkContext::make(SerialQueue::make("test.network"), monitor, log.get(), &center);
    onMain([&] {
      bridge = ExamBridge::make(&center);
      model = OverlayLogoModel::make(*bridge, permissions, &center);
      model->setOnChange([this] { changes.emplace_back(uptimeNow(), model->targetScale()); });
    });
  }

  ~LogoWorld() {
    onMain([&] { model.reset(); });
  }

  template <class F>
  auto onMain(F f) -> std::invoke_result_t<F&> {
    return test::runBlockingOn(*rt, *mainQueue(), std::move(f), 5);
  }

  void postState(State state, double start = 100, double end = 200, std::string name = "Ada") {
    ExamContext::Snapshot snapshot;
    snapshot.start = Date(start);
    snapshot.calculatedEnd = Date(end);
    snapshot.name = std::move(name);
    center.post(std::string(notification::examStateDidChange), ExamStateSnapshot{state, snapshot});
    rt->runUntilIdle();
  }

  void setOnline(bool online) {
    monitor->reportSatisfied(online);
    rt->runUntilIdle();
  }

  // Denies a permission and, when `announce`, tells the logo.
  void deny(PermissionRule rule, bool announce = true) {
    permissions->update(rule.bit(), true);
    if (announce) center.post(std::string(notification::permissionsDidChange));
    rt->runUntilIdle();
  }

  std::optional<StateIcon> icon() {
    return onMain([&] { return model->icon(); });
  }
  bool showTop() {
    return onMain([&] { return model->showTop(); });
  }
};

TEST(OverlayLogoModelTest, IconFollowsPermissionThenNetworkThenState) {
  enum class Missing { nothing, screen, keystroke };
  struct Case {
    const char* name;
    std::optional<State> state;
    bool online;
    Missing missing;
    std::optional<StateIcon> icon;
  };
  const std::vector<Case> cases = {
      {"no state yet", std::nullopt, true, Missing::nothing, std::nullopt},
      {"no state yet, offline", std::nullopt, false, Missing::nothing, std::nullopt},
      {"no state yet, never magenta", std::nullopt, true, Missing::screen, std::nullopt},
      {"waiting", State::waiting, true, Missing::nothing, StateIcon::yellow},
      {"in progress", State::inProgress, true, Missing::nothing, StateIcon::green},
      {"ended", State::ended, true, Missing::nothing, StateIcon::blue},
      {"cancelled", State::cancelledByUser, true, Missing::nothing, StateIcon::blue},
      {"state none", State::none, true, Missing::nothing, StateIcon::blue},
      {"waiting offline", State::waiting, false, Missing::nothing, StateIcon::red},
      {"ended offline", State::ended, false, Missing::nothing, StateIcon::red},
      {"screen missing while in progress", State::inProgress, true, Missing::screen, StateIcon::magenta},
      {"screen missing while waiting, offline", State::waiting, false, Missing::screen, StateIcon::magenta},
      {"keystrokes missing while in progress", State::inProgress, true, Missing::keystroke,
       StateIcon::magenta},
      {"screen missing after the end", State::ended, true, Missing::screen, StateIcon::blue},
      {"screen missing after the end, offline", State::ended, false, Missing::screen, StateIcon::red},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogoWorld world;
    world.setOnline(c.online);
    if (c.missing == Missing::screen) world.deny(PermissionRule::screenRecording);
    if (c.missing == Missing::keystroke) world.deny(PermissionRule::keystroke);
    if (c.state) world.postState(*c.state);
    EXPECT_EQ(world.icon(), c.icon);
  }
}

TEST(OverlayLogoModelTest, NetworkNoticeFromAnotherObjectChangesNothing) {
  LogoWorld world;
  world.postState(State::inProgress);
  world.setOnline(false);
  ASSERT_EQ(world.icon(), StateIcon::red);
  world.center.post(std::string(notification::networkAvailabilityDidChange), std::string("online"));
  world.center.post(std::string(notification::networkAvailabilityDidChange));
  world.center.post(std::string(notification::networkAvailabilityDidChange),
                    std::shared_ptr<NetworkContext>());
  world.rt->runUntilIdle();
  EXPECT_EQ(world.icon(), StateIcon::red);
  world.setOnline(true);
  EXPECT_EQ(world.icon(), StateIcon::green);
}

TEST(OverlayLogoModelTest, EqualSnapshotNeitherFadesNorBouncesNorRefreshesThePermission) {
  LogoWorld world;
  world.postState(State::waiting, 100, 200);
  world.rt->advance(3);
  ASSERT_EQ(world.icon(), StateIcon::yellow);
  ASSERT_FALSE(world.showTop());
  const auto changesBefore = world.changes.size();

  // The mask changes unannounced; a snapshot equal in state, start and end must not pick it up.
  world.deny(PermissionRule::screenRecording, /*announce=*/false);
  world.postState(State::waiting, 100, 200, "another name");
  world.rt->advance(1);
  EXPECT_EQ(world.icon(), StateIcon::yellow);
  EXPECT_FALSE(world.showTop());
  EXPECT_EQ(world.changes.size(), changesBefore);

  // A moved end is a change: refresh, fade and bounce.
  world.postState(State::waiting, 100, 260);
  EXPECT_EQ(world.icon(), StateIcon::magenta);
  EXPECT_TRUE(world.showTop());
  world.rt->advance(1);
  EXPECT_EQ(world.changes.size(), changesBefore + 1 + OverlayLogoModel::kBounce.size());
}

TEST(OverlayLogoModelTest, NetworkOrPermissionChangeSwapsTheIconAtOnceWithoutFadeOrBounce) {
  LogoWorld world;
  world.postState(State::inProgress);
  world.rt->advance(3);
  const auto changesBefore = world.changes.size();

  world.setOnline(false);
  EXPECT_EQ(world.icon(), StateIcon::red);
  world.deny(PermissionRule::keystroke);
  EXPECT_EQ(world.icon(), StateIcon::magenta);
  world.rt->advance(1);

  EXPECT_FALSE(world.showTop());
  EXPECT_EQ(world.changes.size(), changesBefore + 2);
  world.onMain([&] {
    EXPECT_FALSE(world.model->isAnimating(uptimeNow()));
    EXPECT_DOUBLE_EQ(world.model->targetScale(), 1.0);
  });
}

TEST(OverlayLogoModelTest, StateChangeRunsTheBounceKeyframesOnSchedule) {
  LogoWorld world;
  const double start = uptimeNow();
  world.postState(State::waiting);
  world.rt->advance(1);
  // The state change itself, then one change per keyframe.
  ASSERT_EQ(world.changes.size(), 1 + OverlayLogoModel::kBounce.size());
  EXPECT_NEAR(world.changes[0].first - start, 0, 1e-9);
  for (std::size_t i = 0; i < OverlayLogoModel::kBounce.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(world.changes[i + 1].first - start, OverlayLogoModel::kBounce[i].delay, 1e-9);
    EXPECT_DOUBLE_EQ(world.changes[i + 1].second, OverlayLogoModel::kBounce[i].scale);
  }
  const std::vector<std::pair<double, double>> table = {{0.00, 1.18}, {0.12, 0.88}, {0.22, 1.10},
                                                        {0.32, 0.96}, {0.42, 1.04}, {0.54, 1.00}};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_DOUBLE_EQ(OverlayLogoModel::kBounce[i].delay, table[i].first);
    EXPECT_DOUBLE_EQ(OverlayLogoModel::kBounce[i].scale, table[i].second);
  }
}

TEST(OverlayLogoModelTest, TwoStateChangesRunBothSetsOfKeyframesAndSettleAtOne) {
  LogoWorld world;
  const double start = uptimeNow();
  world.postState(State::waiting);
  world.rt->advance(0.3);
  world.postState(State::inProgress);
  world.rt->advance(2);

  std::vector<std::pair<double, double>> seen;
  for (const auto& [at, target] : world.changes)
    seen.emplace_back(std::round((at - start) * 1000) / 1000, target);
  // The two state changes, with the scale asked for at that moment, and both sets of keyframes.
  std::vector<std::pair<double, double>> expected = {{0.0, 1.0}, {0.3, 1.10}};
  for (double offset : {0.0, 0.3}) {
    for (const auto& k : OverlayLogoModel::kBounce) {
      expected.emplace_back(std::round((offset + k.delay) * 1000) / 1000, k.scale);
    }
  }
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_DOUBLE_EQ(world.changes.back().second, 1.0);
  world.onMain([&] {
    EXPECT_DOUBLE_EQ(world.model->targetScale(), 1.0);
    EXPECT_NEAR(world.model->scale(uptimeNow()), 1.0, 1e-3);
    EXPECT_FALSE(world.model->isAnimating(uptimeNow() + 1));
  });
}

TEST(OverlayLogoModelTest, ScaleMovesOnTheSpringWithoutJumps) {
  LogoWorld world;
  const double start = uptimeNow();
  auto scaleAt = [&](double at) { return world.onMain([&] { return world.model->scale(at); }); };
  // One-sided, on the side where the motion of the moment is defined.
  auto slopeInto = [&](double at) { return (scaleAt(at - 1e-6) - scaleAt(at - 2e-6)) / 1e-6; };
  auto slopeOutOf = [&](double at) { return (scaleAt(at + 2e-6) - scaleAt(at + 1e-6)) / 1e-6; };
  EXPECT_DOUBLE_EQ(scaleAt(start), 1.0);
  world.postState(State::waiting);

  // From rest at 1.0 towards 1.18: mass 1, stiffness 260 and damping 16 decay at 8/s and ring at 14 rad/s.
  world.rt->advance(0.1);
  const double t = 0.1;
  const double expected = 1.18 - 0.18 * std::exp(-8 * t) * (std::cos(14 * t) + 8.0 / 14.0 * std::sin(14 * t));
  EXPECT_NEAR(scaleAt(start + t), expected, 1e-9);

  // Each later keyframe starts from where the scale stood, at the speed it had.
  double elapsed = 0.1;
  for (std::size_t i = 1; i < OverlayLogoModel::kBounce.size(); ++i) {
    const double at = start + OverlayLogoModel::kBounce[i].delay;
    SCOPED_TRACE(OverlayLogoModel::kBounce[i].delay);
    world.rt->advance(OverlayLogoModel::kBounce[i].delay - 0.005 - elapsed);
    const double valueBefore = scaleAt(at);
    const double slopeBefore = slopeInto(at);
    world.rt->advance(0.01);
    elapsed = OverlayLogoModel::kBounce[i].delay + 0.005;
    ASSERT_DOUBLE_EQ(world.onMain([&] { return world.model->targetScale(); }),
                     OverlayLogoModel::kBounce[i].scale);
    EXPECT_NEAR(scaleAt(at), valueBefore, 1e-6);
    EXPECT_NEAR(slopeOutOf(at), slopeBefore, 1e-3);
  }
  world.onMain([&] { EXPECT_TRUE(world.model->isAnimating(uptimeNow())); });
  world.rt->advance(3);
  EXPECT_NEAR(scaleAt(uptimeNow()), 1.0, 1e-4);
  world.onMain([&] { EXPECT_FALSE(world.model->isAnimating(uptimeNow())); });
}

TEST(OverlayLogoModelTest, StateChangeCrossFadesTheCopiesOverOneAndAQuarterSeconds) {
  LogoWorld world;
  const double start = uptimeNow();
  world.onMain([&] {
    EXPECT_TRUE(world.model->showTop());
    EXPECT_DOUBLE_EQ(world.model->topOpacity(start), 1.0);
    EXPECT_FALSE(world.model->isAnimating(start));
  });
  world.postState(State::waiting);
  world.onMain([&] {
    const auto& model = *world.model;
    EXPECT_FALSE(model.showTop());
    EXPECT_DOUBLE_EQ(model.topOpacity(start), 1.0);
    // Ease in: slower than linear through the first quarter; half way at half time.
    EXPECT_GT(model.topOpacity(start + 0.3125), 0.8);
    EXPECT_NEAR(model.topOpacity(start + 0.625), 0.5, 1e-6);
    EXPECT_LT(model.topOpacity(start + 0.9375), 0.2);
    EXPECT_DOUBLE_EQ(model.topOpacity(start + 1.25), 0.0);
    EXPECT_DOUBLE_EQ(model.bottomOpacity(start + 1.25), 1.0);
    EXPECT_NEAR(model.topOpacity(start + 0.4) + model.bottomOpacity(start + 0.4), 1.0, 1e-12);
  });
  // A second change half way turns the fade round from where it stands.
  world.rt->advance(0.625);
  world.postState(State::inProgress);
  world.onMain([&] {
    const auto& model = *world.model;
    const double now = uptimeNow();
    EXPECT_TRUE(model.showTop());
    EXPECT_NEAR(model.topOpacity(now), 0.5, 1e-6);
    EXPECT_DOUBLE_EQ(model.topOpacity(now + 1.25), 1.0);
  });
}

TEST(OverlayLogoModelTest, FrameSitsTheMarginInsideTheVisibleBottomRightCorner) {
  struct Case {
    const char* name;
    ScreenRect visible;
    ScreenRect frame;
  };
  const std::vector<Case> cases = {
      {"1920x1080, panel of 30 at the top", {0, 30, 1920, 1050}, {1864, 1024, 40, 40}},
      {"1920x1080, panel of 30 at the bottom", {0, 0, 1920, 1050}, {1864, 994, 40, 40}},
      {"second monitor to the right", {1920, 0, 1280, 1024}, {3144, 968, 40, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OverlayLogoModel::frame(c.visible, OverlayLogoController::Placement{}), c.frame);
  }
}

}  // namespace
}  // namespace qv
