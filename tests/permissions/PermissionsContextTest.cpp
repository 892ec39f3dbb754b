#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/NotificationNames.h"
#include "permissions/MissingPermission.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

constexpr std::int64_t kScreen = 1 << 15;
constexpr std::int64_t kKeys = 1 << 16;

// Each test gets its own configuration folder, so the "quorvantis" suite file is private to it.
class PermissionsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    suite_ = home_.suite();
    context_ = std::make_unique<PermissionsContext>(suite_, center_);
    observer_ = center_.addObserver(std::string(notification::permissionsDidChange), nullptr,
                                    [this](const Notification&) { ++posts_; });
  }
  void TearDown() override {
    center_.removeObserver(observer_);
    context_.reset();
    suite_.reset();
  }

  test::ScopedVirtualRuntime runtime_;
  test::TempHome home_{"qv-permissions"};
  NotificationCenter center_;
  std::shared_ptr<DefaultsSuite> suite_;
  std::unique_ptr<PermissionsContext> context_;
  NotificationCenter::ObserverId observer_ = 0;
  std::atomic<int> posts_{0};
};

TEST_F(PermissionsContextTest, StartsWithEverythingGranted) {
  EXPECT_EQ(context_->rawMask(), 0);
  const auto snapshot = context_->snapshot();
  EXPECT_TRUE(snapshot.screenRecordingGranted);
  EXPECT_TRUE(snapshot.keystrokeGranted);
  EXPECT_TRUE(snapshot.deniedBrowsers.empty());
  EXPECT_EQ(MissingPermission::current(*context_), std::nullopt);
  EXPECT_EQ(context_->description(),
            "Permission Mask: 0 (0b0)\n"
            "\n"
            "Screen Recording (bit 15): ✅ Granted\n"
            "Keystroke (bit 16): ✅ Granted\n"
            "Browsers: All allowed");
  EXPECT_FALSE(suite_->object("permissions.mask").has_value());  // creating the context writes nothing
}

TEST_F(PermissionsContextTest, MixedMaskDescription) {
  context_->update(PermissionRule(PermissionRule::opera).bit(), true);
  context_->update(PermissionRule(PermissionRule::chrome).bit(), true);
  context_->update(PermissionRule(PermissionRule::explorer).bit(), true);
  context_->update(kScreen, true);
  const std::string expected =
      "Permission Mask: 32810 (0b1000000000101010)\n"
      "\n"
      "Screen Recording (bit 15): ❌ Denied\n"
      "Keystroke (bit 16): ✅ Granted\n"
      "\n"
      "Denied Browsers:\n"
      "  - chrome (bit 1)\n"
      "  - opera (bit 5)";
  EXPECT_EQ(context_->description(), expected);
  std::ostringstream printed;
  printed << *context_;
  EXPECT_EQ(printed.str(), expected);
  EXPECT_EQ(PermissionsContext::describe(kKeys + 1).substr(0, 44),
            "Permission Mask: 65537 (0b10000000000000001)");
}

TEST_F(PermissionsContextTest, UpdateStoresInTheSuiteAndPostsOnlyOnChange) {
  context_->update(kScreen, true);
  EXPECT_EQ(context_->rawMask(), kScreen);  // visible as soon as update returns
  EXPECT_EQ(posts_, 1);
  EXPECT_EQ(home_.suite()->integer("permissions.mask"), kScreen);

  context_->update(kScreen, true);  // already set
  EXPECT_EQ(posts_, 1);
  context_->update(kKeys, false);  // already clear
  EXPECT_EQ(posts_, 1);

  context_->update(kKeys, true);
  context_->update(kScreen, false);
  EXPECT_EQ(context_->rawMask(), kKeys);
  EXPECT_EQ(posts_, 3);
}

TEST_F(PermissionsContextTest, ReadsAMaskWrittenByAnotherHandleOnTheSuite) {
  home_.suite()->set("permissions.mask", kKeys | 4);
  EXPECT_EQ(context_->rawMask(), kKeys | 4);
  context_->update(1, true);
  EXPECT_EQ(context_->rawMask(), kKeys | 5);
}

struct SnapshotRow {
  std::int64_t mask;
  bool screen;
  bool keys;
  std::set<PermissionRule> browsers;
  std::optional<MissingPermission> missing;
};

TEST_F(PermissionsContextTest, SnapshotAndMostUrgentMissingPermission) {
  const std::vector<SnapshotRow> rows = {
      {0, true, true, {}, std::nullopt},
      {8, true, true, {}, std::nullopt},  // explorer: a bit, but never a denied browser
      {kScreen | kKeys, false, false, {}, MissingPermission::screenRecording},
      {kKeys, true, false, {}, MissingPermission::keystroke},
      {1 | 2 | 4096,
       true,
       true,
       {PermissionRule::safari, PermissionRule::chrome, PermissionRule::fellou},
       std::nullopt},
      {(1 << 13) | (1 << 14) | (1LL << 20), true, true, {}, std::nullopt},  // bits without a rule
      {kScreen | 64, false, true, {PermissionRule::brave}, MissingPermission::screenRecording},
  };
  for (const SnapshotRow& row : rows) {
    SCOPED_TRACE(row.mask);
    suite_->set("permissions.mask", row.mask);
    const PermissionsContext::Snapshot expected{row.screen, row.keys, row.browsers};
    EXPECT_EQ(context_->snapshot(), expected);
    EXPECT_EQ(MissingPermission::current(*context_), row.missing);
  }
}

TEST_F(PermissionsContextTest, SnapshotEquality) {
  using S = PermissionsContext::Snapshot;
  EXPECT_EQ(S::of(2 | 32), (S{true, true, {PermissionRule::opera, PermissionRule::chrome}}));
  EXPECT_NE(S::of(2), S::of(32));
  EXPECT_NE(S::of(0), S::of(kKeys));
  EXPECT_EQ(S::of(0), S::of(8));
}

TEST_F(PermissionsContextTest, ConcurrentUpdatesOfDifferentBitsLoseNone) {
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int i = 0; i < 17; ++i) queues.push_back(SerialQueue::make("writer." + std::to_string(i)));
  // Every queue sets its bit, clears it and sets it again, while others read.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 17; ++i) {
      queues[i]->async([&, i] {
        const std::int64_t bit = std::int64_t{1} << i;
        context_->update(bit, true);
        context_->update(bit, false);
        context_->update(bit, true);
        EXPECT_NE(context_->rawMask() & bit, 0);
        (void)context_->snapshot();
      });
    }
  }
  runtime_->runUntilIdle();
  EXPECT_EQ(context_->rawMask(), (std::int64_t{1} << 17) - 1);
  EXPECT_EQ(suite_->integer("permissions.mask"), (std::int64_t{1} << 17) - 1);
}

TEST_F(PermissionsContextTest, ObserverOnThePostingThreadReadsTheNewMask) {
  std::vector<std::int64_t> seen;  // written on the posting thread only
  const auto id =
      center_.addObserver(std::string(notification::permissionsDidChange), nullptr, [&](const Notification&) {
        seen.push_back(context_->rawMask());
        (void)context_->snapshot();
        (void)context_->description();
      });
  auto writer = SerialQueue::make("writer");
  writer->sync([&] {
    context_->update(kScreen, true);
    context_->update(4, true);
    context_->update(kScreen, false);
  });
  center_.removeObserver(id);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{kScreen, kScreen | 4, 4}));
}

TEST_F(PermissionsContextTest, ObserverMayUpdateTheMaskFromInsideTheNotification) {
  // A reaction that writes another bit must not dead-lock either.
  const auto id =
      center_.addObserver(std::string(notification::permissionsDidChange), nullptr, [&](const Notification&) {
        if ((context_->rawMask() & kScreen) != 0) context_->update(kKeys, true);
      });
  context_->update(kScreen, true);
  center_.removeObserver(id);
  EXPECT_EQ(context_->rawMask(), kScreen | kKeys);
  EXPECT_EQ(posts_, 2);
}

TEST_F(PermissionsContextTest, ObserverOnAQueueSeesTheChange) {
  auto ui = SerialQueue::make("ui");
  std::vector<std::int64_t> seen;  // touched on `ui`
  const auto id = center_.addObserver(std::string(notification::permissionsDidChange), ui,
                                      [&](const Notification&) { seen.push_back(context_->rawMask()); });
  context_->update(kKeys, true);
  runtime_->runUntilIdle();
  center_.removeObserver(id);
  ui->sync([&] { EXPECT_EQ(seen, std::vector<std::int64_t>{kKeys}); });
}

}  // namespace
}  // namespace qv
