// The web login end to end: the real executable under Xvfb, its Qt WebEngine pages against the stand-in's
// identity provider, web client and backend.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "login/LoginAddresses.h"
#include "support/Eventually.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/WebEngineTestEnv.h"
#include "support/Xvfb.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kExecutable = QV_QUORVANTIS_EXECUTABLE;
constexpr const char* kSetupTitle = "Gør klar til eksamen";
constexpr const char* kLoginTitle = "^Quorvantis .* login$";
constexpr const char* kSuccessText = "Du er nu logget ind og kan begynde!";
constexpr const char* kSlowPageLine = "UNILogin: siden er ikke vist efter 15 sek., fjerner ventesiden";

// Everything `fd` has to give now, without waiting.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// A query item of a journalled request target, decoded.
std::string queryItem(const json& entry, const std::string& name) {
  return login::valueForQueryItem("https://" + entry.value("host", std::string()) + entry.value("target", std::string()),
                                  name)
      .value_or("");
}

bool isPath(const json& entry, const std::string& site, const std::string& path) {
  return entry.value("site", "") == site && entry.value("path", "") == path;
}

// The journal as it grows, with the time the test first saw each entry: the stand-in keeps no times.
class JournalWatch {
 public:
  explicit JournalWatch(test::StandinBackend& backend) : backend_(backend) {}

  void poll() {
    const json journal = backend_.journal();
    if (!journal.is_array()) return;
    const auto now = Clock::now();
    for (const json& entry : journal) {
      const auto seq = entry.value("seq", std::uint64_t{0});
      if (seen_.count(seq)) continue;
      seen_[seq] = now;
      entries_.push_back(entry);
    }
  }

  // Polls until `match` holds for an entry; that entry, or nullopt after `seconds`.
  std::optional<json> waitFor(const std::function<bool(const json&)>& match, double seconds) {
    std::optional<json> found;
    test::eventually(
        [&] {
          poll();
          for (const json& entry : entries_) {
            if (match(entry)) {
              found = entry;
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }

  Clock::time_point seenAt(const json& entry) const { return seen_.at(entry.value("seq", std::uint64_t{0})); }
  const std::vector<json>& entries() const { return entries_; }

 private:
  test::StandinBackend& backend_;
  std::map<std::uint64_t, Clock::time_point> seen_;
  std::vector<json> entries_;
};

void expectNoSecrets(const std::string& log, const std::vector<std::string>& secrets) {
  ASSERT_THAT(log, HasSubstr("sign in"));
  ASSERT_GE(secrets.size(), 2u);
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    ASSERT_GE(secret.size(), 4u) << "a secret the test did not find";
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

// The client credential goes with the backend's own calls and nowhere else.
void expectAuthorizationOnlyOnBackendCalls(const std::vector<json>& entries) {
  int backendCalls = 0;
  for (const json& entry : entries) {
    const std::string site = entry.value("site", "");
    const std::string path = entry.value("path", "");
    SCOPED_TRACE(site + " " + entry.value("method", "") + " " + path);
    if (site == "backend" && path.rfind("/mac/", 0) == 0) {
      ++backendCalls;
      EXPECT_TRUE(entry.value("hasAuthorization", false));
    } else {
      EXPECT_FALSE(entry.value("hasAuthorization", true));
    }
  }
  EXPECT_GT(backendCalls, 0);
}

// Milliseconds since midnight of a log line's "HH:MM:SS:mmm " prefix; the first line holding `text`.
std::optional<long> logTime(const std::string& log, const std::string& text) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos || line.size() < 12) continue;
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%d:%d", &h, &m, &sec, &ms) == 4) {
      return ((h * 60L + m) * 60L + sec) * 1000L + ms;
    }
  }
  return std::nullopt;
}

class WebLoginE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kExecutable)) GTEST_SKIP() << "the executable was not built: " << kExecutable;
    for (const char* tool : {"xdotool", "jwm", "certutil"}) {
      if (test::findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    std::string why;
    backend_ = test::StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    xvfb_ = test::XvfbServer::start(&why);
    if (!xvfb_) GTEST_SKIP() << why;
    wm_ = xvfb_->spawn({"jwm"});
    env_ = test::WebEngineTestEnv::make({{backend_->caFile()}, backend_->port()}, &why);
    if (!env_) GTEST_SKIP() << why;

    const fs::path settingsFile = folder_.path() / "settings.json";
    {
      std::ofstream out(settingsFile);
      out << json{{"backendBaseUrl", backend_->hostUrl(test::StandinBackend::kApiHost)},
                  {"webClientHost", test::StandinBackend::kWebClientHost},
                  {"webSiteHost", test::StandinBackend::kWebSiteHost},
                  {"clientUser", "quorvantis-client"},
                  {"clientPassword", "test-password-not-secret"},
                  {"outboxKeyText", "test-outbox-key-text-1"},
                  {"outboxKeyFallbackText", "test-outbox-fallback1"},
                  {"bundleIdentifier", "dk.quorvantis.client"},
                  {"caFile", backend_->caFile().string()}}
                 .dump();
    }
    scoped_.push_back(std::make_unique<test::ScopedEnv>("QUORVANTIS_SETTINGS", settingsFile.string()));
    scoped_.push_back(std::make_unique<test::ScopedEnv>("QT_QPA_PLATFORM", "xcb"));
    // In a sanitizer build: Qt WebEngine frees some of its own objects by a base type's size and keeps
    // some for the whole process, as do fontconfig, libudev and libdbus (with blocks of unknown origin
    // hanging off them, so the client's leaks are not counted); Qt's threads synchronise out of the
    // sanitizer's sight. None of them is built with the sanitizer.
    const auto add = [](const char* name, const std::string& option) {
      const char* given = std::getenv(name);
      return std::make_unique<test::ScopedEnv>(name, given && *given ? std::string(given) + ":" + option : option);
    };
    const fs::path races = folder_.path() / "tsan-suppressions.txt";
    std::ofstream(races) << "race:libQt6WebEngineCore.so\nrace:libQt6Core.so\nrace:libQt6Gui.so\n"
                            "race:libQt6XcbQpa.so\nrace:libglib-2.0.so\n";
    scoped_.push_back(add("ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0"));
    scoped_.push_back(add("TSAN_OPTIONS", "suppressions=" + races.string()));
    // The client removes the folder it runs from at the end of an exam: a copy, never the build tree.
    fs::create_directories(folder_.path() / "app");
    fs::copy_file(kExecutable, executable());
  }

  void TearDown() override { stopClient(); }

  fs::path executable() const { return folder_.path() / "app" / "quorvantis"; }
  fs::path dataHome() const { return env_->home() / ".local" / "share"; }

  // The run's log file in the storage folder, or the empty text.
  std::string logText() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dataHome() / "Quorvantis", error)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("quorvantis-2", 0) == 0 && entry.path().extension() == ".log") {
        return test::readFile(entry.path());
      }
    }
    return "";
  }

  // Runs an X tool against the display and returns what it printed; nullopt when it failed.
  std::optional<std::string> xtool(const std::vector<std::string>& argv) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    auto child = test::ChildProcess::spawn(argv, xvfb_->display(), ends[1]);
    ::close(ends[1]);
    std::string text;
    std::optional<int> status;
    if (child) {
      // Read as it comes, so that a long answer cannot block the tool.
      test::eventuallyReal(
          [&] {
            text += drain(ends[0]);
            int raw = 0;
            const pid_t done = ::waitpid(child->pid(), &raw, WNOHANG);
            if (done != child->pid()) return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            return true;
          },
          20);
      text += drain(ends[0]);
      if (!status) child->stop();
      else *child = test::ChildProcess();  // reaped already
    }
    ::close(ends[0]);
    if (!status || *status != 0) return std::nullopt;
    return text;
  }

  // The first visible window whose name matches `pattern`.
  std::optional<std::string> window(const std::string& pattern) {
    const auto found = xtool({"xdotool", "search", "--onlyvisible", "--name", pattern});
    if (!found || found->empty()) return std::nullopt;
    return found->substr(0, found->find('\n'));
  }

  // Its output goes to a file: a pipe nobody reads in time could stall it.
  void startClient() {
    const int output = ::open(outputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    client_ = test::ChildProcess::spawn({"/bin/sh", "-c", "exec \"$0\" 2>&1", executable().string()},
                                        xvfb_->display(), output);
    ::close(output);
    ASSERT_TRUE(client_);
  }

  fs::path outputFile() const { return folder_.path() / "client-output.txt"; }

  // Presses "Gå til Login": the button fills the bottom row of the setup window (83 pixels high).
  void goToLogin() {
    std::optional<std::string> setup;
    ASSERT_TRUE(test::eventually([&] { return (setup = window(kSetupTitle)).has_value(); }, 90))
        << "the setup window did not show: " << clientOutput();
    ASSERT_TRUE(test::eventually(
        [&] {
          if (const auto shown = window(kSetupTitle)) {
            const auto geometry = xtool({"xdotool", "getwindowgeometry", "--shell", *shown});
            int width = 0;
            int height = 0;
            if (geometry) {
              std::istringstream lines(*geometry);
              std::string line;
              while (std::getline(lines, line)) {
                if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
                if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
              }
            }
            if (width > 0 && height > 41) {
              if (!firstPress_) firstPress_ = Clock::now();
              xtool({"xdotool", "mousemove", "--window", *shown, std::to_string(width / 2),
                     std::to_string(height - 41), "click", "1"});
            }
          }
          // Pressing again only after a while: the window may take its time to go.
          test::eventually([&] { return !window(kSetupTitle); }, 3);
          return !window(kSetupTitle).has_value();
        },
        60))
        << "the setup window stays open after pressing \"Gå til Login\"";
    setupGone_ = Clock::now();
  }

  std::string clientOutput() const { return test::readFile(outputFile()); }

  // SIGTERM, then waits for the client to end.
  void stopClient() {
    if (!client_ || client_->pid() <= 0) return;
    ::kill(client_->pid(), SIGTERM);
    const auto status = client_->wait(60);
    EXPECT_TRUE(status.has_value()) << "the client did not end on SIGTERM: " << clientOutput();
    if (status) {
      EXPECT_EQ(*status, 0) << clientOutput();
    }
    client_.reset();
  }

  json loginCounters() { return backend_->login(); }

  test::TempFolder folder_{"qv-weblogin-e2e"};
  std::unique_ptr<test::StandinBackend> backend_;
  std::unique_ptr<test::XvfbServer> xvfb_;
  std::optional<test::ChildProcess> wm_;
  std::unique_ptr<test::WebEngineTestEnv> env_;
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped_;
  std::optional<test::ChildProcess> client_;
  std::optional<Clock::time_point> firstPress_;  // of "Gå til Login": the login window comes after it
  Clock::time_point setupGone_;
};

TEST_F(WebLoginE2ETest, UniLoginSignsInOnceAndHandsOverAboutThreeSecondsAfterTheSuccessPage) {
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"}, {"autoSubmitMs", 500}}));
  JournalWatch journal(*backend_);
  startClient();
  goToLogin();
  ASSERT_TRUE(test::eventually([&] { return window(kLoginTitle).has_value(); }, 60))
      << "the login window did not show: " << clientOutput();

  const auto success = journal.waitFor(
      [](const json& e) {
        return isPath(e, "webClient", "/clientui/message.html") && queryItem(e, "text") == kSuccessText;
      },
      90);
  ASSERT_TRUE(success) << "no success page; the log:\n" << logText();
  const auto shownAt = journal.seenAt(*success);
  // The 3 seconds run from the sign-in's answer; the success page is asked for right after it.
  const auto signIn = journal.waitFor([](const json& e) { return isPath(e, "backend", "/mac/api/signIn"); }, 5);
  ASSERT_TRUE(signIn);
  const auto answeredAt = journal.seenAt(*signIn);
  Clock::time_point closedAt;
  ASSERT_TRUE(test::eventually(
      [&] {
        closedAt = Clock::now();
        return !window(kLoginTitle).has_value();
      },
      30))
      << "the login window stays after the sign-in";
  const double handOver = std::chrono::duration<double>(closedAt - answeredAt).count();
  RecordProperty("handOverSeconds", std::to_string(handOver));
  EXPECT_GE(handOver, 2.5);
  EXPECT_LT(std::chrono::duration<double>(closedAt - shownAt).count(), 20.0);

  const json counters = loginCounters();
  EXPECT_EQ(counters.value("exchanges", -1), 1) << counters.dump();
  EXPECT_EQ(counters.value("exchangesOfIssuedCodes", -1), 1) << counters.dump();
  EXPECT_EQ(counters.value("signIns", -1), 1) << counters.dump();

  journal.poll();
  expectAuthorizationOnlyOnBackendCalls(journal.entries());
  for (const char* site : {"identityProvider", "webClient"}) {
    EXPECT_TRUE(std::any_of(journal.entries().begin(), journal.entries().end(),
                            [&](const json& e) { return e.value("site", "") == site; }))
        << "no call to " << site;
  }
  // Nothing secret reaches the log: neither the provider's code nor the tokens made from it.
  std::vector<std::string> secrets = {"uni-", counters.value("lastSessionToken", std::string())};
  for (const json& entry : journal.entries()) {
    if (isPath(entry, "webClient", "/clientui/callback")) {
      secrets.push_back(queryItem(entry, "code"));
      secrets.push_back(queryItem(entry, "session_state"));
    }
  }
  expectNoSecrets(logText(), secrets);
}

TEST_F(WebLoginE2ETest, AManualLoginSendsThePasswordByteExact) {
  const std::string password = "p a+ss%&";
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"},
                                  {"manualUser", "elev.manuel"},
                                  {"manualPass", password},
                                  {"manualAutoSubmitMs", 500}}));
  JournalWatch journal(*backend_);
  startClient();
  goToLogin();
  std::optional<std::string> login;
  ASSERT_TRUE(test::eventually([&] { return (login = window(kLoginTitle)).has_value(); }, 60))
      << "the login window did not show: " << clientOutput();
  // The method switch is the first control of the window and holds the keyboard focus.
  ASSERT_TRUE(journal.waitFor([](const json& e) { return isPath(e, "identityProvider", "/authorize"); }, 60))
      << "the UNILogin start did not load";
  const auto manualPage = [](const json& e) { return isPath(e, "webClient", "/clientui/manlogin.html"); };
  ASSERT_TRUE(test::eventually(
      [&] {
        xtool({"xdotool", "windowactivate", "--sync", *login});
        xtool({"xdotool", "key", "--clearmodifiers", "space"});
        // Long enough that a slow switch is not pressed back.
        return journal.waitFor(manualPage, 15).has_value();
      },
      60))
      << "\"Benyt manuelt login i stedet\" did not switch to the manual login";

  const auto signIn =
      journal.waitFor([](const json& e) { return isPath(e, "backend", "/mac/api/signIn"); }, 60);
  ASSERT_TRUE(signIn) << "no sign-in; the log:\n" << logText();
  const json body = json::parse(signIn->value("body", ""), nullptr, false);
  ASSERT_TRUE(body.is_object()) << signIn->dump();
  EXPECT_EQ(body.value("Username", ""), "elev.manuel");
  EXPECT_EQ(body.value("Password", ""), password);
  EXPECT_TRUE(signIn->value("hasAuthorization", false));
  ASSERT_TRUE(test::eventually([&] { return !window(kLoginTitle).has_value(); }, 30))
      << "the login window stays after the sign-in";
  const json counters = loginCounters();
  EXPECT_EQ(counters.value("signIns", -1), 1) << counters.dump();
  EXPECT_EQ(counters.value("exchanges", -1), 0) << counters.dump();

  // Neither the password, as typed or as the page sent it, nor the session token reaches the log.
  expectNoSecrets(logText(), {password, "p%20a%2Bss%25%26", counters.value("lastSessionToken", std::string())});
}

TEST_F(WebLoginE2ETest, ARejectedSignInShowsItsCodeAndTilbageStartsAfresh) {
  ASSERT_TRUE(backend_->setLogin({{"signIn", "reject"},
                                  {"rejectMessage", "Du er ikke tilmeldt en eksamen"},
                                  {"autoSubmitMs", 500},
                                  {"confirmAfterMs", 1500}}));
  JournalWatch journal(*backend_);
  startClient();
  goToLogin();

  const auto error = journal.waitFor(
      [](const json& e) {
        return isPath(e, "webClient", "/clientui/message.html") &&
               queryItem(e, "text").find("(kode 2)") != std::string::npos;
      },
      90);
  ASSERT_TRUE(error) << "no error page with \"(kode 2)\"; the log:\n" << logText();
  EXPECT_EQ(queryItem(*error, "confirm"), "Tilbage");
  EXPECT_THAT(queryItem(*error, "text"), HasSubstr("Du er ikke tilmeldt en eksamen"));
  const auto errorSeq = error->value("seq", std::uint64_t{0});

  // "Tilbage" leads to the web client's index, and from there to a fresh start of the login.
  const auto index = journal.waitFor(
      [&](const json& e) {
        return e.value("seq", std::uint64_t{0}) > errorSeq && isPath(e, "webClient", "/clientui/index.html");
      },
      30);
  ASSERT_TRUE(index) << "\"Tilbage\" was not pressed";
  const auto restart = journal.waitFor(
      [&](const json& e) {
        return e.value("seq", std::uint64_t{0}) > index->value("seq", std::uint64_t{0}) &&
               isPath(e, "backend", "/mac/api/oidc/login");
      },
      30);
  ASSERT_TRUE(restart) << "no fresh start after \"Tilbage\"; the log:\n" << logText();
  EXPECT_THAT(logText(), HasSubstr("UNILogin: landed on index — resetting to login URL"));
  EXPECT_TRUE(window(kLoginTitle).has_value()) << "the login window stays for the next try";
  EXPECT_GE(loginCounters().value("starts", 0), 2);
}

TEST_F(WebLoginE2ETest, TheWaitPageStaysThroughInterstitialsAndLiftsAfterFifteenSecondsOnASlowPage) {
  ASSERT_TRUE(backend_->setLogin(
      {{"signIn", "accept"}, {"interstitial", true}, {"interstitialMs", 1000}, {"slowIdpSeconds", 20}}));
  JournalWatch journal(*backend_);
  startClient();
  goToLogin();

  ASSERT_TRUE(test::eventually([&] { return logText().find(kSlowPageLine) != std::string::npos; }, 60))
      << "no line about the slow page; the log:\n" << logText();
  const auto lineSeen = Clock::now();
  ASSERT_TRUE(firstPress_);
  // The 15 seconds start with the login window, after the press and before the setup window is seen gone.
  EXPECT_GE(std::chrono::duration<double>(lineSeen - *firstPress_).count(), 14.9);
  EXPECT_LT(std::chrono::duration<double>(lineSeen - setupGone_).count(), 25.0);
  const std::string log = logText();
  // Both interstitials had finished loading well before: the wait page stayed through them, or its
  // 15 seconds would have ended without the line.
  const auto check = logTime(log, "WebView finished loading https://security-check.unilogin.localhost/ndbd/check");
  const auto verify = logTime(log, "WebView finished loading https://idp.unilogin.localhost/ndbd/verify");
  const auto lifted = logTime(log, kSlowPageLine);
  ASSERT_TRUE(check && verify && lifted) << log;
  EXPECT_LT(*check, *verify);
  EXPECT_LT(*verify, *lifted);
  journal.poll();
  const auto waitPages = std::count_if(journal.entries().begin(), journal.entries().end(), [](const json& e) {
    return isPath(e, "webClient", "/clientui/message.html") && queryItem(e, "text") == "Vent venligst";
  });
  EXPECT_EQ(waitPages, 1) << "the wait page was taken down and shown again";
  EXPECT_EQ(loginCounters().value("signIns", -1), 0);
  expectAuthorizationOnlyOnBackendCalls(journal.entries());
  EXPECT_TRUE(std::any_of(journal.entries().begin(), journal.entries().end(),
                          [](const json& e) { return e.value("site", "") == "interstitial"; }));
}

}  // namespace
}  // namespace qv
