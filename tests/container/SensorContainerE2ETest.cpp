// One exam run of the sensor container with every real part but the interface: a sign-in at the stand-in
// backend over HTTPS, the Linux platform layer on a private Xvfb with a small window manager, logind on a
// private bus, and the keystroke helper (the one beside this program). What happens on the X server
// must reach the stand-in, whose journal is the oracle; the run ends through the container's shutdown.
// Real time throughout: the peers answer in their own time, so every wait has a wide ceiling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ContainerE2EPlatform.h"
#include "container/SensorContainer.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "core/api/Endpoint.h"
#include "core/api/SignInResponse.h"
#include "core/api/URLRequest.h"
#include "core/http/CurlRuntime.h"
#include "core/http/HTTPClient.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "outbox/OfflineStore.h"
#include "outbox/SessionResume.h"
#include "runtime/Clock.h"
#include "runtime/NotificationCenter.h"
#include "runtime/SerialQueue.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "session/ShutdownReason.h"
#include "support/DesktopWorld.h"
#include "support/Eventually.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/StandinJournal.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/Xvfb.h"

namespace qv {
namespace {

using nlohmann::json;

// Wide: the machine running the tests is shared and may be loaded.
constexpr double kRunWait = 60;
constexpr const char* kCopiedText = "kopieret under prøven";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::stringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The client configuration of this run: every poll short, so the test does not wait long.
ClientConfiguration shortConfiguration() {
  ClientConfiguration c = test::shortPollConfiguration();
  c.screenPolltime = 300;
  c.screenForceSendTime = 300;
  c.processIgnoreMac = {"xeyes"};
  return c;
}

// The stand-in's journal at one moment.
struct Journal {
  json entries = json::array();

  // The parsed bodies of the calls to `call` ("api/addprocess"), in order; the path is matched in any case.
  std::vector<json> bodies(const std::string& call) const {
    return test::bodiesFor(entries, test::Call{call});
  }
  std::size_t count(const std::string& call) const { return test::countFor(entries, test::Call{call}); }
};

// Every piece of the session log the stand-in received, in order.
std::string sessionLog(const Journal& journal) {
  std::string sent;
  for (const auto& body : journal.bodies("api/savesessionlog")) sent += body.value("Data", "");
  return sent;
}

// One kind of observation the run must deliver, judged on the journal.
struct Expectation {
  std::string what;
  std::function<bool(const Journal&)> met;
};

class SensorContainerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    std::string failure;
    desktop_ =
        test::DesktopWorld::start({{"jwm", "xlogo", "xeyes", "xdotool", "xclip"}, kRunWait}, &why, &failure);
    ASSERT_TRUE(desktop_ || failure.empty()) << failure;
    if (!desktop_) GTEST_SKIP() << why;
    backend_ = test::StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    const auto applications = home_.data() / "applications";
    std::filesystem::create_directories(applications);
    // A user's entry names nothing: programs are known by what the system installed.
    std::ofstream(applications / "org.example.Logo.desktop")
        << "[Desktop Entry]\nName=Logo Viewer\nStartupWMClass=XLogo\n";
    // Running before the exam, and on the configuration's ignore list.
    eyes_ = desktop_->xvfb->spawn({"xeyes"});
    ASSERT_TRUE(eyes_);
  }

  void TearDown() override {
    const auto ledger = container_ ? container_->sensorDependencies().ledger : nullptr;
    if (container_) {
      mainQueue()->sync([&] { container_.reset(); });
    }
    if (probe_) probe_->stopLiveTap();
    if (ledger) ledger->flush();
  }

  // The sign-in of the login, through the real HTTPS client.
  SignInResponse signIn() {
    // A sign-in needs no session token.
    const auto settings = test::makeSettings(backend_->settings());
    auto client = HTTPClient::make(settings, CurlRuntime::make(), test::makeToken(), &test::quietLog());
    auto answer = client->sendAndWait<SignInResponse>(
        *URLRequest::make(*settings, Endpoint::signIn(SignIn::make("elev1", "pw"))), std::nullopt);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : errorDescription(answer.error()));
    return answer.ok() ? answer.value() : SignInResponse{};
  }

  SensorContainer::Environment environment() {
    return test::containerEnvironment(test::makeSettings(backend_->settings()), desktop_->platform,
                                      log_.get(), home_.defaults(), token_, &probe_, &center_);
  }

  // The journal, fetched at most four times a second: each fetch is a TLS connection and the whole journal.
  const Journal& journal() {
    const double now = uptimeNow();
    if (now - fetchedAt_ >= 0.25) {
      fetchedAt_ = now;
      journal_.entries = backend_->journal();
    }
    return journal_;
  }

  bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

  bool listed(pid_t pid) {
    for (const auto& app : desktop_->platform.workspace->runningApplications()) {
      if (app.pid == pid) return true;
    }
    return false;
  }

  // Puts `text` on the clipboard with xclip as its owner.
  void copy(const std::string& text) {
    auto owner = desktop_->xvfb->ownClipboard(home_.root() / "clip", text);
    ASSERT_TRUE(owner);
    clipboardOwner_ = std::move(owner);
  }

  test::TempHome home_{"qv-container-e2e"};
  test::PrivateLog log_{home_.root() / "log"};
  std::unique_ptr<test::DesktopWorld> desktop_;
  std::unique_ptr<test::StandinBackend> backend_;
  std::optional<test::ChildProcess> eyes_;
  std::optional<test::ChildProcess> logo_;
  std::optional<test::ChildProcess> clipboardOwner_;

  std::shared_ptr<Token> token_ = test::makeToken();
  std::shared_ptr<InputMonitoringProbe> probe_;
  NotificationCenter center_;
  std::shared_ptr<SensorContainer> container_;
  Journal journal_;
  double fetchedAt_ = -1;
};

TEST_F(SensorContainerE2ETest, ARunningExamDeliversEveryObservationOfTheDesktopAndEndsThroughTheShutdown) {
  const ClientConfiguration configuration = shortConfiguration();
  ASSERT_TRUE(backend_->setState({{"clientConfiguration", json::parse(configuration.toJson().dump())}}));
  const SignInResponse answer = signIn();
  ASSERT_EQ(answer.result, SignInStatus::ok);
  ASSERT_TRUE(answer.hasExam);
  ASSERT_EQ(answer.clientConfiguration, configuration);
  token_->setValue(answer.token);

  // Before sign-in only the bootstrap sensor runs.
  auto env = environment();
  mainQueue()->sync([&] { container_ = SensorContainer::make(env); });
  ASSERT_TRUE(container_);
  ASSERT_EQ(container_->sensors().size(), 1u);
  EXPECT_EQ(container_->sensors()[0]->label(), "LocalPermissionSensor");

  mainQueue()->sync([&] { container_->startSensors(answer, std::nullopt); });
  std::vector<std::string> labels;
  for (const auto& sensor : container_->sensors()) labels.push_back(sensor->label());
  EXPECT_EQ(labels,
            (std::vector<std::string>{"ProcessSensor", "NetworkSensor", "ScreenshotSensor", "FrontAppSensor",
                                      "ClipboardSensor", "ExamStateSensor", "ExamExtensionSensor",
                                      "HeartbeatSensor", "PermissionsSensor", "KeystrokeSensor",
                                      "UserSwitchSensor", "BrainSensor", "OutboxSensor", "LogSensor"}));
  // Signed in: a power-off waits for the session file.
  EXPECT_TRUE(test::eventually([&] { return desktop_->logind->heldInhibitors().size() == 1; }, kRunWait));

  // A new windowed program comes to the front.
  logo_ = desktop_->xvfb->spawn({"xlogo"});
  ASSERT_TRUE(logo_);
  ASSERT_TRUE(test::eventually([&] { return listed(logo_->pid()); }, kRunWait));
  ASSERT_EQ(desktop_->xvfb->run({"xdotool", "search", "--class", "XLogo", "windowactivate"}), 0);

  copy(kCopiedText);

  // Three keys and a paste (Control counts as a key of its own).
  ASSERT_TRUE(test::eventually([&] { return probe_->isHelperRunning(); }, kRunWait)) << log_.text();
  ASSERT_EQ(desktop_->xvfb->run({"xdotool", "type", "--delay", "0", "abc"}), 0);
  ASSERT_EQ(desktop_->xvfb->run({"xdotool", "key", "ctrl+v"}), 0);

  // The screen changes after the first picture went.
  ASSERT_TRUE(test::eventually([&] { return journal().count("api/addscreenshot") >= 1; }, kRunWait))
      << log_.text();
  desktop_->painter->showWindow(0, 0, 800, 500, 0xFF0000);

  // The student switches to another user and back.
  ASSERT_TRUE(desktop_->logind->waitForPropertyReads(4, kRunWait))
      << "the session watchers never read the session";
  desktop_->logind->setActive(false);
  desktop_->logind->setActive(true);

  const std::string copied = base64Encode(kCopiedText);
  const std::vector<Expectation> expectations = {
      {"the new program",
       [](const Journal& j) {
         for (const auto& body : j.bodies("api/addprocess")) {
           const auto names = lines(body.value("Data", ""));
           if (std::find(names.begin(), names.end(), "xlogo") != names.end()) return true;
         }
         return false;
       }},
      {"the front program",
       [](const Journal& j) {
         for (const auto& body : j.bodies("api/addfrontapp")) {
           if (body.value("Name", "") == "xlogo" && body.value("Type", 0) == 1) return true;
         }
         return false;
       }},
      {"a screenshot before and after the change",
       [](const Journal& j) { return j.count("api/addscreenshot") >= 2; }},
      {"the copied text",
       [&](const Journal& j) {
         for (const auto& body : j.bodies("api/addclipboard")) {
           if (body.value("Format", 0) == 1 && body.value("Data", "") == copied) return true;
         }
         return false;
       }},
      {"four keys and one paste",
       [](const Journal& j) {
         std::int64_t keys = 0, pastes = 0;
         for (const auto& body : j.bodies("api/addkeystroke")) {
           keys += body.value("KeyCount", std::int64_t{0});
           pastes += body.value("PasteCount", std::int64_t{0});
         }
         return keys == 4 && pastes == 1;
       }},
      {"the network adapters",
       [](const Journal& j) {
         for (const auto& body : j.bodies("api/addadapter")) {
           if (body.value("Data", "").find("IP Address........: 127.0.0.1") != std::string::npos) return true;
         }
         return false;
       }},
      {"a heartbeat", [](const Journal& j) { return j.count("api/heartbeat") >= 1; }},
      {"an exam information call", [](const Journal& j) { return j.count("api/getexaminformation") >= 1; }},
      {"the permissions", [](const Journal& j) { return j.count("api/setospermissions") >= 1; }},
      {"the session log with the container's lines",
       [](const Journal& j) {
         return sessionLog(j).find("Sensors started (14): ProcessSensor, ") != std::string::npos;
       }},
      {"the user switch away and back",
       [](const Journal& j) {
         std::vector<int> types;
         for (const auto& body : j.bodies("api/addnotification")) types.push_back(body.value("Type", 0));
         // Both are sent at once, so they may reach the backend in either order.
         std::sort(types.begin(), types.end());
         return types == std::vector<int>{3, 4};
       }},
  };
  auto missing = [&] {
    std::string out;
    const Journal& j = journal();
    for (const auto& e : expectations) {
      if (!e.met(j)) out += (out.empty() ? "" : ", ") + e.what;
    }
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return missing().empty(); }, kRunWait))
      << "missing: " << missing() << "\n"
      << log_.text();

  fetchedAt_ = -1;
  const Journal& seen = journal();
  for (const auto& body : seen.bodies("api/addprocess")) {
    const auto names = lines(body.value("Data", ""));
    EXPECT_EQ(std::find(names.begin(), names.end(), "xeyes"), names.end()) << "an ignored program was sent";
  }
  for (const auto& entry : seen.entries) {
    if (lower(entry.value("path", "")) == "/mac/api/signin") continue;
    const auto body = json::parse(entry.value("body", "null"), nullptr, false);
    if (body.is_object()) {
      EXPECT_EQ(body.value("Token", ""), answer.token) << entry.value("path", "");
    }
  }
  EXPECT_TRUE(logged("\u23F0 exam started"));
  EXPECT_TRUE(logged("keystrokePolltime=1 \u2192 interval 15.0s"));

  // A wake from sleep reaches the container's wake observer through logind; the next exam information
  // confirms the times again.
  desktop_->logind->prepareForSleep(true);
  desktop_->logind->prepareForSleep(false);
  EXPECT_TRUE(test::eventually(
      [&] { return logged("Mac'en er vågnet fra dvale. Prøvetiden skal bekræftes igen"); }, kRunWait));
  const auto& exam = container_->sensorDependencies().exam;
  EXPECT_TRUE(test::eventually([&] { return exam->isCollecting(); }, kRunWait));
  // Counting stops while the times are unconfirmed and starts again once they are.
  EXPECT_TRUE(test::eventually([&] { return probe_->isHelperRunning(); }, kRunWait)) << log_.text();

  // The student quits: the container's shutdown observer begins the one shutdown, which stops every sensor.
  const bool online = container_->sensorDependencies().network->isOnline();
  center_.post(std::string(notification::appShutDown), ShutdownReason::userQuit());
  ASSERT_TRUE(test::eventually([&] { return logged("Alle sensorer er stoppet"); }, kRunWait)) << log_.text();
  EXPECT_TRUE(container_->sensors().empty());
  EXPECT_FALSE(probe_->isHelperRunning());
  if (online) {
    // At least ten seconds of draining, then the last log and the sign-out.
    ASSERT_TRUE(test::eventually([&] { return journal().count("api/signout") == 1; }, kRunWait))
        << log_.text();
    EXPECT_EQ(journal().bodies("api/signout")[0].value("Action", 0), 2);  // the student's choice
    // The last log went before the sign-out, with the monitoring sensors' lines in it.
    EXPECT_NE(sessionLog(journal()).find("new frontmost app: xlogo"), std::string::npos);
  } else {
    EXPECT_TRUE(test::eventually([&] { return logged("Offline ved afslutning"); }, kRunWait)) << log_.text();
  }
}

}  // namespace
}  // namespace qv
