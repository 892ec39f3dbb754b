// The backend checks over HTTPS against the stand-in backend, on the production runtime. Waits have wide
// ceilings: CI machines are shared.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "permissions/PermissionsTestSupport.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "support/Eventually.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using test::StandinBackend;

constexpr double kCeiling = 60;

class SystemCheckIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
  }

  std::shared_ptr<SystemCheck> make(std::optional<std::int64_t> freeBytes) {
    SystemCheck::Dependencies d;
    d.makeClient = [this] {
      return std::make_shared<HTTPClient>(
          nullptr, CurlTransport::make(CurlRuntime::make(), {.caFile = backend_->caFile()}),
          qv::test::makeToken(), log_.get(), HTTPClient::noOutbox);
    };
    d.freeDiskBytes = [freeBytes] { return freeBytes; };
    auto access = std::make_shared<test::FakeScreenCaptureAccess>();
    d.probe = std::make_shared<ScreenRecordingProbe>(ScreenRecordingProbe::Dependencies{
        access, std::make_shared<test::FakeScreenLockState>(), log_.get(), "6.1.0"});
    d.displays = std::move(access);
    d.logger = log_.get();
    d.settings = test::makeSettings(backend_->settings());
    return SystemCheck::make(std::move(d));
  }
  // Runs one check and waits for its answer.
  std::optional<bool> run(const std::function<void(SystemCheck::Answer)>& check) {
    auto answers = std::make_shared<test::Collected<bool>>();
    check([answers](bool answer) { answers->add(answer); });
    if (!test::eventually([&] { return !answers->all().empty(); }, kCeiling)) return std::nullopt;
    return answers->all().front();
  }
  std::size_t calls(const std::string& path) { return backend_->countFor(path); }

  test::TempHome home_{"qv-checks-standin"};
  test::PrivateLog log_{home_.root() / "log"};
  std::unique_ptr<StandinBackend> backend_;
};

TEST_F(SystemCheckIntegrationTest, VersionFollowsTheBackendsResult) {
  struct Case {
    const char* name;
    nlohmann::json state;
    nlohmann::json script;  // null: none
    bool expected;
  };
  const std::vector<Case> cases = {
      {"accepted", {{"messageResult", 0}}, nullptr, true},
      {"refused", {{"messageResult", 2}}, nullptr, false},
      {"HTTP 503", {{"messageResult", 0}}, {{"path", "/mac/api/checkversion"}, {"status", 503}}, false},
      {"garbage", {{"messageResult", 0}}, {{"path", "/mac/api/checkversion"}, {"action", "garbage"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_->setState(c.state));
    if (!c.script.is_null()) {
      ASSERT_TRUE(backend_->script(c.script));
    }
    auto checks = make(std::nullopt);
    EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkVersion(std::move(done)); }), c.expected);
  }
  EXPECT_EQ(calls("/mac/api/checkversion"), cases.size());
}

TEST_F(SystemCheckIntegrationTest, DiskFollowsTheBackendsMinimumOrTheBuiltInRule) {
  struct Case {
    const char* name;
    nlohmann::json state;
    std::optional<std::int64_t> freeBytes;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"minimum met", {{"requirement", {{"minimumHarddiskSpace", 500'000'000}}}}, 500'000'000, true},
      {"minimum not met", {{"requirement", {{"minimumHarddiskSpace", 500'000'000}}}}, 499'999'999, false},
      {"minimum as text", {{"requirement", {{"minimumHarddiskSpace", "2000"}}}}, 1999, false},
      {"minimum 0: built-in", {{"requirement", {{"minimumHarddiskSpace", 0}}}}, 999'999'999, false},
      {"refused: built-in", {{"requirementResult", 1}}, 1'000'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_->reset());
    ASSERT_TRUE(backend_->setState(c.state));
    auto checks = make(c.freeBytes);
    EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkDiskCapacity(std::move(done)); }), c.expected);
  }
  EXPECT_FALSE(
      test::linesWith(log_, "GetRequirement: macOS [\"5.10.0\"], min. disk 500000000 bytes").empty());
}

TEST_F(SystemCheckIntegrationTest, OneRequirementCallServesTheChecksOfAMinute) {
  auto checks = make(1'000'000'000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run([&](SystemCheck::Answer done) { checks->checkDiskCapacity(std::move(done)); }), true);
  }
  EXPECT_EQ(calls("/mac/api/GetRequirement"), 1u);
}

}  // namespace
}  // namespace qv
