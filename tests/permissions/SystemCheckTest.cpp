#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http/HTTPClient.h"
#include "core/http/URLError.h"
#include "permissions/PermissionsTestSupport.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "runtime/DefaultsSuite.h"
#include "session/PermissionsContext.h"
#include "support/FakeTransport.h"
#include "support/SessionToken.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using test::FakeTransport;

constexpr std::int64_t kScreenBit = 1 << 15;

class SystemCheckTest : public ::testing::Test {
 protected:
  std::shared_ptr<SystemCheck> make(std::optional<std::int64_t> freeBytes = std::nullopt,
                                    OperatingSystemVersion system = {6, 1, 0}) {
    SystemCheck::Dependencies d = test::scriptedCheckDependencies(transport_, access_, lock_, log_.get());
    d.freeDiskBytes = [freeBytes] { return freeBytes; };
    d.systemVersion = system;
    d.probe = probe_;
    return SystemCheck::make(std::move(d));
  }
  // Runs one check and gives its answer.
  std::optional<bool> run(const std::function<void(SystemCheck::Answer)>& check) {
    auto answers = std::make_shared<test::Collected<bool>>();
    check([answers](bool answer) { answers->add(answer); });
    rt_->runUntilIdle();
    const auto all = answers->all();
    if (all.size() != 1) return std::nullopt;
    return all[0];
  }
  static std::string requirementAnswer(const nlohmann::json& requirement, int result = 0) {
    return nlohmann::json{{"result", result}, {"requirement", requirement}}.dump();
  }
  std::size_t requestsTo(const std::string& call) {
    std::size_t n = 0;
    for (const auto& request : transport_->requests()) n += request.lastPathComponent() == call ? 1 : 0;
    return n;
  }

  test::TempHome home_{"qv-checks"};
  test::ScopedVirtualRuntime rt_;
  test::PrivateLog log_{home_.root() / "log"};
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<test::FakeScreenCaptureAccess> access_ = std::make_shared<test::FakeScreenCaptureAccess>();
  std::shared_ptr<test::FakeScreenLockState> lock_ = std::make_shared<test::FakeScreenLockState>();
  std::shared_ptr<ScreenRecordingProbe> probe_ = std::make_shared<ScreenRecordingProbe>(
      ScreenRecordingProbe::Dependencies{access_, lock_, log_.get(), "6.1.0"});
};

TEST_F(SystemCheckTest, DiskCapacityUsesAPositiveBackendMinimumElseTheBuiltInRule) {
  struct Case {
    const char* name;
    std::optional<TransportResult> answer;  // none: the requirement call fails
    std::optional<std::int64_t> freeBytes;
    bool expected;
  };
  const auto withMinimum = [](nlohmann::json minimum) {
    return FakeTransport::answer(
        200, requirementAnswer({{"operatingSystems", {"5.10"}}, {"minimumHarddiskSpace", minimum}}));
  };
  const std::vector<Case> cases = {
      {"minimum met exactly", withMinimum(5000), 5000, true},
      {"one byte short of the minimum", withMinimum(4999 + 1), 4999, false},
      {"minimum as a text", withMinimum("5000"), 6000, true},
      {"small minimum, little space", withMinimum(10), 20, true},
      {"minimum 0: built-in rule, 999,999,999 free", withMinimum(0), 999'999'999, false},
      {"minimum -5: built-in rule, 10^9 free", withMinimum(-5), 1'000'000'000, true},
      {"minimum, free space unreadable", withMinimum(5000), std::nullopt, false},
      {"no minimum: built-in rule", FakeTransport::answer(200, requirementAnswer({{"operatingSystems", {}}})),
       1'000'000'000, true},
      {"result not 0: built-in rule",
       FakeTransport::answer(200, requirementAnswer({{"minimumHarddiskSpace", 10}}, 3)), 999'999'999, false},
      {"no requirement in the answer", FakeTransport::answer(200, R"({"result":0})"), 1'000'000'000, true},
      {"HTTP error: built-in rule", FakeTransport::answer(500, "{}"), 1'000'000'000, true},
      {"transport error: built-in rule, 999,999,999 free", FakeTransport::failure(URLError::timedOut),
       999'999'999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->enqueue(*c.answer);
    auto checks = make(c.freeBytes);
    EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkDiskCapacity(std::move(done)); }), c.expected);
  }
  EXPECT_EQ(requestsTo("GetRequirement"), cases.size());
  EXPECT_EQ(transport_->requests().front().body, R"({"Type":2})");
}

TEST_F(SystemCheckTest, VersionPassesOnlyOnResultZero) {
  struct Case {
    const char* name;
    TransportResult answer;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"result 0", FakeTransport::answer(200, R"({"result":0,"message":"OK"})"), true},
      {"result 1", FakeTransport::answer(200, R"({"result":1,"message":"Forældet"})"), false},
      {"result missing", FakeTransport::answer(200, R"({"message":"OK"})"), false},
      {"HTTP 500", FakeTransport::answer(500, R"({"result":0})"), false},
      {"not JSON", FakeTransport::answer(200, "<html>"), false},
      {"no connection", FakeTransport::failure(URLError::notConnectedToInternet), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->enqueue(c.answer);
    auto checks = make();
    EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkVersion(std::move(done)); }), c.expected);
  }
  const auto body = nlohmann::json::parse(transport_->requests().front().body.value_or("{}").str());
  EXPECT_EQ(body, (nlohmann::json{{"Version", versionNumber()}, {"Type", 2}}));
  EXPECT_EQ(test::linesWith(log_, "deinit http client").size(), cases.size())
      << "each call's client is released";
}

TEST_F(SystemCheckTest, OperatingSystemIsTheKernelAgainstItsOwnMinimum) {
  struct Case {
    OperatingSystemVersion system;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{5, 10, 0}, true},  {{5, 10, 1}, true},    {{5, 11, 0}, true}, {{6, 0, 0}, true},
      {{5, 9, 99}, false}, {{4, 19, 300}, false}, {{0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.system.major) + "." + std::to_string(c.system.minor) + "." +
                 std::to_string(c.system.patch));
    auto checks = make(std::nullopt, c.system);
    EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkOperatingSystem(std::move(done)); }),
              c.expected);
  }
  EXPECT_TRUE(transport_->requests().empty()) << "the backend's list of system versions does not apply";
}

TEST_F(SystemCheckTest, ScreenRecordingRecordsADefiniteAnswerAndOtherwiseAnswersFromTheMask) {
  NotificationCenter center;
  auto defaults = home_.suite();
  defaults->wipe();
  auto context = std::make_shared<PermissionsContext>(defaults, center);
  auto checks = make();
  const auto screen = [&] {
    return run([&](SystemCheck::Answer done) { checks->checkScreenRecording(context, std::move(done)); });
  };

  access_->setCheck(platform::CaptureCheck::declined());
  EXPECT_EQ(screen(), false);
  EXPECT_EQ(context->rawMask(), kScreenBit);

  // Every display asleep: the mask answers, and nothing is asked.
  access_->setAllDisplaysAsleep(true);
  access_->setCheck(platform::CaptureCheck::granted());
  const int asked = access_->checkCount();
  EXPECT_EQ(screen(), false);
  EXPECT_EQ(access_->checkCount(), asked);
  EXPECT_EQ(context->rawMask(), kScreenBit);

  access_->setAllDisplaysAsleep(false);
  EXPECT_EQ(screen(), true);
  EXPECT_EQ(context->rawMask(), 0);

  // No answer from the probe: the mask stays as it is.
  context->update(kScreenBit, true);
  lock_->setLocked(true);
  EXPECT_EQ(screen(), false);
  EXPECT_EQ(context->rawMask(), kScreenBit);
  context->update(kScreenBit, false);
  EXPECT_EQ(screen(), true);
}

TEST_F(SystemCheckTest, TheRequirementLineEscapesWhatTheBackendWrote) {
  const std::string forged = "12.0\", \"11.0\"]\n00:00:00:000 \U0001F7E2 Skærmoptagelse: givet \\";
  transport_->enqueue(
      FakeTransport::answer(200, requirementAnswer({{"operatingSystems", {"11.5", forged}},
                                                    {"minimumHarddiskSpace", 42},
                                                    {"minimumClientVersion", "1.0\r\n00:00:00:000 falsk"}})));
  auto checks = make(1'000'000'000);
  EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkDiskCapacity(std::move(done)); }), true);
  const auto lines = test::linesWith(log_, "GetRequirement: macOS");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          "GetRequirement: macOS [\"11.5\", \"12.0\\\", \\\"11.0\\\"]\\n00:00:00:000 \U0001F7E2 "
          "Skærmoptagelse: givet \\\\\"], min. disk 42 bytes, min. version 1.0\\r\\n00:00:00:000 falsk"),
      std::string::npos)
      << lines[0];
  EXPECT_TRUE(test::linesWith(log_, "falsk").size() == 1 &&
              test::linesWith(log_, "Skærmoptagelse: givet").size() == 1);
}

TEST_F(SystemCheckTest, AFailedRequirementCallIsNotInTheLog) {
  transport_->enqueue(FakeTransport::failure(URLError::timedOut));
  auto checks = make(1'000'000'000);
  EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkDiskCapacity(std::move(done)); }), true);
  EXPECT_TRUE(test::linesWith(log_, "GetRequirement: macOS").empty());
  EXPECT_TRUE(test::linesWith(log_, "GetRequirement fejlede").empty())
      << "written at debug level, which is dropped";
}

}  // namespace
}  // namespace qv
