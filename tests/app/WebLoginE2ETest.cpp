// The web login end to end: the real executable under Xvfb, its Qt WebEngine pages against the stand-in's
// identity provider, web client and backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ClientE2E.h"
#include "core/Settings.h"
#include "core/api/Base64.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using Clock = test::E2EClock;
using test::isPath;
using test::JournalWatch;
using test::kLoginTitle;
using test::queryItem;

constexpr const char* kSuccessText = "Du er nu logget ind og kan begynde!";
constexpr const char* kSlowPageLine = "UNILogin: siden er ikke vist efter 15 sek., fjerner ventesiden";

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

// The value of header `name` in a journal entry of the stand-in, or "" without one.
std::string journalHeader(const json& entry, const std::string& name) {
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const json headers = entry.value("headers", json::object());
  for (const auto& [key, value] : headers.items()) {
    if (lower(key) == lower(name)) return value.is_string() ? value.get<std::string>() : value.dump();
  }
  return "";
}

// The web engine's renderer processes below `root`, found through /proc: the zygotes' children.
std::vector<pid_t> rendererProcesses(pid_t root) {
  namespace fs = std::filesystem;
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(dir.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> renderers;
  std::set<pid_t> zygotes;
  std::vector<pid_t> queue = {root};
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    const auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) {
      queue.push_back(it->second);
      std::ifstream cmdline("/proc/" + std::to_string(it->second) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (args.find("--type=zygote") != std::string::npos) zygotes.insert(it->second);
      // A renderer is forked from a zygote and keeps its command line.
      if (zygotes.count(pid)) renderers.push_back(it->second);
    }
  }
  return renderers;
}

// The web engine's processes (the login pages' process, its zygotes and renderers) of the client run
// with `home`, wherever they hang in the process tree: an orphan counts too.
std::vector<pid_t> webEngineProcessesWithHome(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const std::string homeEntry = "HOME=" + home.string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(dir.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("QtWebEngineProcess") == std::string::npos &&
        args.find("quorvantis-login") == std::string::npos)
      continue;
    std::ifstream environ(dir.path() / "environ");
    const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < variables.size()) {
      const std::size_t end = std::min(variables.find('\0', at), variables.size());
      if (variables.compare(at, end - at, homeEntry) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

class WebLoginE2ETest : public test::ClientE2ETest {
 protected:
  json loginCounters() { return backend_->login(); }
};

TEST_F(WebLoginE2ETest, UniLoginSignsInOnceAndHandsOverAboutThreeSecondsAfterTheSuccessPage) {
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"}, {"autoSubmitMs", 500}}));
  JournalWatch journal(*backend_);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(goToLogin());
  ASSERT_TRUE(test::eventually([&] { return window(kLoginTitle).has_value(); }, 60))
      << "the login window did not show: " << clientOutput();

  const auto success = journal.waitFor(
      [](const json& e) {
        return isPath(e, "webClient", "/clientui/message.html") && queryItem(e, "text") == kSuccessText;
      },
      90);
  ASSERT_TRUE(success) << "no success page; the log:\n" << logText();
  const auto shownAt = journal.seenAt(*success);
  EXPECT_FALSE(webEngineProcessesWithHome(env_->home()).empty()) << "the login window's pages run nowhere";
  // The 3 seconds run from the sign-in's answer; the success page is asked for right after it.
  const auto signIn =
      journal.waitFor([](const json& e) { return isPath(e, "backend", "/mac/api/signIn"); }, 5);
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
  // The web engine leaves with the login window.
  EXPECT_TRUE(test::eventually([&] { return webEngineProcessesWithHome(env_->home()).empty(); }, 15))
      << "web engine processes stay after the login: " << webEngineProcessesWithHome(env_->home()).size();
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
  for (const json& entry : test::entriesFor(journal.entries(), "/clientui/callback")) {
    secrets.push_back(queryItem(entry, "code"));
    secrets.push_back(queryItem(entry, "session_state"));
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
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(goToLogin());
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
  expectNoSecrets(logText(),
                  {password, "p%20a%2Bss%25%26", counters.value("lastSessionToken", std::string())});
}

TEST_F(WebLoginE2ETest, ARejectedSignInShowsItsCodeAndTilbageStartsAfresh) {
  ASSERT_TRUE(backend_->setLogin({{"signIn", "reject"},
                                  {"rejectMessage", "Du er ikke tilmeldt en eksamen"},
                                  {"autoSubmitMs", 500},
                                  {"confirmAfterMs", 1500}}));
  JournalWatch journal(*backend_);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(goToLogin());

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
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(goToLogin());

  ASSERT_TRUE(test::eventually([&] { return logText().find(kSlowPageLine) != std::string::npos; }, 60))
      << "no line about the slow page; the log:\n"
      << logText();
  const auto lineSeen = Clock::now();
  ASSERT_TRUE(firstPress_);
  // The 15 seconds start with the login window, after the press and before the setup window is seen gone.
  EXPECT_GE(std::chrono::duration<double>(lineSeen - *firstPress_).count(), 14.9);
  EXPECT_LT(std::chrono::duration<double>(lineSeen - setupGone_).count(), 25.0);
  const std::string log = logText();
  // Both interstitials had finished loading well before: the wait page stayed through them, or its
  // 15 seconds would have ended without the line.
  const auto check =
      logTime(log, "WebView finished loading https://security-check.unilogin.localhost/ndbd/check");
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

TEST_F(WebLoginE2ETest, ARendererCrashDuringUniLoginReloadsTheStartWithTheClientCredential) {
  const Settings settings = Settings::testDefaults();
  const std::string credential = settings.clientUser + ":" + settings.clientPassword;
  // The stand-in refuses a login start without the credential: a reload without it would end there.
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"}, {"credential", credential}}));
  JournalWatch journal(*backend_);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(goToLogin());
  // The log names addresses without their port and query.
  const std::string providerShown = "WebView finished loading https://idp.unilogin.localhost/authorize";
  ASSERT_TRUE(test::eventually([&] { return logText().find(providerShown) != std::string::npos; }, 90))
      << "the provider's page did not load; the log:\n"
      << logText();
  journal.poll();
  ASSERT_FALSE(journal.entries().empty());
  const auto lastSeq = journal.entries().back().value("seq", std::uint64_t{0});

  const auto renderers = rendererProcesses(client_->pid());
  ASSERT_FALSE(renderers.empty()) << "no renderer process below the client";
  for (const pid_t pid : renderers) ::kill(pid, SIGKILL);

  const auto again = journal.waitFor(
      [&](const json& e) {
        return e.value("seq", std::uint64_t{0}) > lastSeq && isPath(e, "identityProvider", "/authorize");
      },
      60);
  ASSERT_TRUE(again) << "the crash did not lead back to the provider; the log:\n" << logText();
  EXPECT_THAT(logText(), HasSubstr("WebKit content process terminated — reloading"));
  const std::vector<json> starts = test::entriesFor(journal.entries(), "/mac/api/oidc/login");
  ASSERT_GE(starts.size(), 2u);
  for (const json& start : starts) {
    SCOPED_TRACE(start.value("seq", std::uint64_t{0}));
    EXPECT_EQ(journalHeader(start, "Authorization"), "Basic " + base64Encode(credential));
  }
  EXPECT_EQ(loginCounters().value("refusedStarts", -1), 0);
  expectAuthorizationOnlyOnBackendCalls(journal.entries());
}

}  // namespace
}  // namespace qv
