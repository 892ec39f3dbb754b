// The stand-in backend itself: every call answered with a decodable record, settable exam data, scripts,
// and the journal.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/Settings.h"
#include "core/Token.h"
#include "core/WebAddresses.h"
#include "core/api/Base64.h"
#include "core/api/DateDecoding.h"
#include "core/api/Endpoint.h"
#include "core/api/ExamInformationResponse.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequirementResponse.h"
#include "core/api/SignInResponse.h"
#include "core/api/UNITokenResponse.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "runtime/Subprocess.h"
#include "runtime/ThisExecutable.h"
#include "runtime/UniqueFd.h"
#include "support/Eventually.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/StandinJournal.h"
#include "support/TestHome.h"

namespace qv {
namespace {

using test::StandinBackend;

constexpr const char* kToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kStamp = "2024-05-01T10:00:00.000";
constexpr const char* kProbeVariable = "QV_STANDIN_PROBE";

// Probe mode, for TheChildDiesWithACrashingTestProcess: this program starts a stand-in, prints the
// child's process id, waits until its standard input closes and then dies without running a destructor.
[[maybe_unused]] const bool kProbe = [] {
  if (!std::getenv(kProbeVariable)) return false;
  auto backend = StandinBackend::start();
  std::printf("pid %d\n", backend ? static_cast<int>(backend->pid()) : -1);
  std::fflush(stdout);
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  ::kill(::getpid(), SIGKILL);
  return true;
}();

class StandinBackendIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    settings_ = backend_->settings();
    session_ = CurlTransport::make(CurlRuntime::make(), {.caFile = backend_->caFile()});
    client_ = std::make_unique<HTTPClient>(nullptr, session_, qv::test::makeToken(), logger_.get(),
                                           HTTPClient::noOutbox);
  }
  void TearDown() override { client_.reset(); }

  template <class T = MessageResponse>
  Result<T, ClientError> call(const Endpoint& endpoint) {
    return client_->sendAndWait<T>(*URLRequest::make(settings_, endpoint), std::nullopt);
  }

  TransportResult raw(URLRequest request) {
    Semaphore done;
    TransportResult out;
    session_->start(request, [&](TransportResult r) {
      out = std::move(r);
      done.signal();
    });
    done.wait();
    return out;
  }

  // One plain request that follows no redirect, as a browser's single hop.
  test::RawResponse fetch(const std::string& url, const std::string& method = "GET",
                          const std::string& body = "", const std::vector<std::string>& headers = {}) {
    return test::rawRequest(url, backend_->caFile(), method, body, headers);
  }

  test::TempHome home_{"qv-standin-test"};
  test::PrivateLog logger_{home_.root() / "log"};
  std::unique_ptr<StandinBackend> backend_;
  std::shared_ptr<CurlTransport> session_;
  std::unique_ptr<HTTPClient> client_;
  Settings settings_ = Settings::testDefaults();  // of the backend in use
};

TEST_F(StandinBackendIntegrationTest, EveryCallGetsADecodableAnswer) {
  const std::vector<Endpoint> messageCalls = {
      Endpoint::checkVersion("1.0.0"),
      Endpoint::echo("hej"),
      Endpoint::heartbeat(kToken),
      Endpoint::signOut(SignOut{kToken, eSignOutMethod::examEnded, {}}),
      Endpoint::addNetwork({kToken, kStamp, "eth0"}),
      Endpoint::addClipboard({kToken, kStamp, eDataFormat::text, "aGVq"}),
      Endpoint::addFrontApp({kToken, kStamp, eApplicationType::application, "gedit", std::nullopt}),
      Endpoint::addProcess({kToken, kStamp, "gedit"}),
      Endpoint::addScreenShot({kToken, kStamp, 1, "/9j/"}),
      Endpoint::addNotification({kToken, kStamp, "Tilbage", 4}),
      Endpoint::addKeystroke({kToken, kStamp, 1, 0, 15}),
      Endpoint::saveSessionLog({kToken, "log", true}),
      Endpoint::setOsPermissions({kToken, kStamp, 0}),
      Endpoint::logout("idt"),
  };
  for (const auto& endpoint : messageCalls) {
    auto r = call(endpoint);
    ASSERT_TRUE(r.ok()) << endpoint.path() << ": " << errorDescription(r.error());
    EXPECT_EQ(r.value().result, 0) << endpoint.path();
    EXPECT_TRUE(r.value().currentTime.has_value()) << endpoint.path();
  }

  auto signIn = call<SignInResponse>(Endpoint::signIn(SignIn::make("elev1", "pw")));
  ASSERT_TRUE(signIn.ok());
  EXPECT_EQ(signIn.value().result, SignInStatus::ok);
  EXPECT_TRUE(signIn.value().hasExam);
  EXPECT_TRUE(Token::isValidText(signIn.value().token));

  auto info = call<ExamInformationResponse>(Endpoint::getExamInformation({kToken, kStamp}));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info.value().exam.has_value());

  auto tokens = call<UNITokenResponse>(Endpoint::exchangeForToken({"c", "s", "st"}));
  ASSERT_TRUE(tokens.ok());
  EXPECT_FALSE(tokens.value().uniToken.empty());

  auto requirement = call<RequirementResponse>(Endpoint::getRequirement());
  ASSERT_TRUE(requirement.ok());
  ASSERT_TRUE(requirement.value().requirement.has_value());
  EXPECT_EQ(requirement.value().requirement->minimumHarddiskSpace, 500000000);

  const auto page = raw(*URLRequest::make(settings_, Endpoint::getUNILoginURL()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.value_or("").find("<html>"), std::string::npos);

  EXPECT_EQ(backend_->journal().size(), 19u);
}

TEST_F(StandinBackendIntegrationTest, ExamTimesExtensionsAndResultCodesAreSettable) {
  ASSERT_TRUE(backend_->setState({{"exam",
                                   {{"timeBegin", "2026-06-01T08:00:00Z"},
                                    {"timeEnd", "2026-06-01T12:00:00Z"},
                                    {"timeEndExt", 30},
                                    {"studentTimeExt", 10}}},
                                  {"heartbeatResult", 4},
                                  {"signInResult", 3},
                                  {"disableClientUpload", true}}));
  auto info = call<ExamInformationResponse>(Endpoint::getExamInformation({kToken, kStamp}));
  ASSERT_TRUE(info.ok()) << errorDescription(info.error());
  ASSERT_TRUE(info.value().exam);
  EXPECT_EQ(info.value().exam->timeBegin, decodeBackendDate("2026-06-01T08:00:00Z"));
  EXPECT_EQ(info.value().exam->timeEnd, decodeBackendDate("2026-06-01T12:00:00Z"));
  EXPECT_EQ(info.value().exam->timeEndExt, 30);
  EXPECT_EQ(info.value().exam->studentTimeExt, 10);
  EXPECT_TRUE(info.value().disableClientUpload);
  EXPECT_EQ(call(Endpoint::heartbeat(kToken)).value().result, 4);
  EXPECT_EQ(call<SignInResponse>(Endpoint::signIn(SignIn::make("a", "b"))).value().resultCode, 3);

  ASSERT_TRUE(backend_->reset());
  EXPECT_EQ(call(Endpoint::heartbeat(kToken)).value().result, 0);
}

TEST_F(StandinBackendIntegrationTest, ScriptsApplyToTheNextCallsOfTheirPathOnly) {
  // Paths match without regard to letter case, so a script also covers an outbox replay of the call.
  ASSERT_TRUE(backend_->script({{"path", "/mac/api/AddProcess"}, {"count", 2}, {"status", 500}}));
  const auto process = Endpoint::addProcess({kToken, kStamp, "x"});
  EXPECT_EQ(std::get<HTTPStatusError>(call(process).error()).status, 500);
  EXPECT_TRUE(call(Endpoint::heartbeat(kToken)).ok());
  EXPECT_EQ(std::get<HTTPStatusError>(call(process).error()).status, 500);
  EXPECT_TRUE(call(process).ok());

  ASSERT_TRUE(backend_->script(
      {{"path", "/mac/api/heartBeat"}, {"status", 200}, {"body", R"({"Result":2,"Message":"Slut"})"}}));
  auto scripted = call(Endpoint::heartbeat(kToken));
  ASSERT_TRUE(scripted.ok());
  EXPECT_EQ(scripted.value().result, 2);
  EXPECT_EQ(scripted.value().message, "Slut");
}

TEST_F(StandinBackendIntegrationTest,
       AHeldCallWaitsInTheJournalUntilReleasedAndACountOfZeroTakesScriptsBack) {
  ASSERT_TRUE(backend_->script({{"path", "/mac/api/addProcess"}, {"count", 5}, {"action", "hold"}}));
  const auto process = Endpoint::addProcess({kToken, kStamp, "held"});
  std::optional<Result<MessageResponse, ClientError>> answered;
  std::thread caller([&] { answered = call(process); });
  const auto heldEntry = [&] {
    const auto calls = backend_->entriesFor("/mac/api/addProcess");
    return std::any_of(calls.begin(), calls.end(),
                       [](const auto& entry) { return entry.value("held", false); });
  };
  const bool held = test::eventuallyReal(heldEntry, 30);
  // Other calls go on meanwhile.
  EXPECT_TRUE(call(Endpoint::heartbeat(kToken)).ok());
  ASSERT_TRUE(backend_->release());
  caller.join();
  EXPECT_TRUE(held) << "the held call is not marked in the journal";
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->ok()) << "a released call is answered as usual";

  // The four holds still scripted are taken back: the next call is answered without waiting.
  ASSERT_TRUE(backend_->script({{"path", "/mac/api/ADDPROCESS"}, {"count", 0}}));
  auto request = *URLRequest::make(settings_, process);
  request.timeout = 10;
  EXPECT_TRUE(client_->sendAndWait<MessageResponse>(request, std::nullopt).ok());
  const auto journal = backend_->journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_FALSE(journal.back().value("held", false));
}

TEST_F(StandinBackendIntegrationTest, JournalKeepsRequestsButNotControlCalls) {
  ASSERT_TRUE(call(Endpoint::echo("a")).ok());
  ASSERT_TRUE(backend_->setState({{"messageResult", 0}}));
  auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["body"], R"({"Text":"a"})");
  ASSERT_TRUE(backend_->resetJournal());
  EXPECT_TRUE(backend_->journal().empty());
}

TEST_F(StandinBackendIntegrationTest, JournalHelpersFindCallsByTheirExactPathOrAsACallInAnyCase) {
  ASSERT_TRUE(call(Endpoint::echo("a")).ok());
  ASSERT_TRUE(call(Endpoint::heartbeat(kToken)).ok());
  ASSERT_TRUE(call(Endpoint::echo("b")).ok());
  EXPECT_EQ(backend_->countFor("/mac/api/echo"), 2u);
  EXPECT_EQ(backend_->countFor("/mac/api/Echo"), 0u) << "a path matches exactly";
  EXPECT_EQ(backend_->bodiesFor("/mac/api/echo"),
            (std::vector<nlohmann::json>{{{"Text", "a"}}, {{"Text", "b"}}}));
  const auto echoes = backend_->entriesFor("/mac/api/echo");
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_LT(echoes[0]["seq"], echoes[1]["seq"]);

  const auto journal = backend_->journal();
  EXPECT_EQ(test::countFor(journal, test::Call{"API/HeartBeat"}), 1u);
  EXPECT_EQ(test::countFor(journal, test::Call{"api/echo"}), 2u);
  EXPECT_EQ(test::countFor(journal, test::Call{"api/ech"}), 0u) << "a call is the whole path";
  EXPECT_EQ(test::pathsIn(journal),
            (std::vector<std::string>{"/mac/api/echo", "/mac/api/heartBeat", "/mac/api/echo"}));
  EXPECT_TRUE(test::bodiesFor(nlohmann::json::object(), "/mac/api/echo").empty()) << "no array, no entries";
}

TEST_F(StandinBackendIntegrationTest, JournalKeepsTheQueryAndEveryValueOfARepeatedHeader) {
  auto request = *URLRequest::make(settings_, Endpoint::echo("q"));
  request.url = *request.url + "?a=1&b=x%20y&a=2";
  request.headers.emplace_back("X-Probe", "first");
  request.headers.emplace_back("X-Probe", "second");
  EXPECT_EQ(raw(request).status, 200);
  const auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["path"], "/mac/api/echo");
  EXPECT_EQ(journal[0]["target"], "/mac/api/echo?a=1&b=x%20y&a=2");
  EXPECT_EQ(journal[0]["headers"]["X-Probe"], nlohmann::json::array({"first", "second"}));
  EXPECT_EQ(journal[0]["headers"]["Accept"], "application/json");
}

TEST_F(StandinBackendIntegrationTest, UnknownPathsAndWrongMethodsAreRefused) {
  auto unknown = *URLRequest::make(settings_, Endpoint::echo(""));
  unknown.url = backend_->baseUrl() + "/mac/api/nothing";
  EXPECT_EQ(raw(unknown).status, 404);
  auto get = *URLRequest::make(settings_, Endpoint::heartbeat(kToken));
  get.method = "GET";
  get.body.reset();
  EXPECT_EQ(raw(get).status, 405);
}

TEST_F(StandinBackendIntegrationTest, StoppedBackendClosesItsPort) {
  backend_->stop();
  auto r = call(Endpoint::heartbeat(kToken));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<URLError>(r.error()).code, URLError::cannotConnectToHost);
}

// The host part of an absolute address.
std::string hostOf(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return "";
  const auto end = url.find_first_of(":/?", start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

TEST_F(StandinBackendIntegrationTest, OnePortServesEveryHostByItsHostHeader) {
  // Every fetch verifies the server's name, so each host is also covered by the certificate.
  struct Case {
    std::string host;
    std::string target;
    long status;
    std::string site;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {StandinBackend::kWebClientHost, "/", 200, "webClient", {"id=\"index\""}, {}},
      {StandinBackend::kWebSiteHost, "/clientui/index.html", 200, "webClient", {"id=\"index\""}, {}},
      {StandinBackend::kWebSiteHost,
       "/clientui/message.html?icon=2&text=a%2Bb%20%3Cc%3E&confirm=Tilbage",
       200,
       "webClient",
       {"a+b &lt;c&gt;", "id=\"confirm\"", ">Tilbage</button>", "location.href='/clientui/index.html'"},
       {"<c>"}},
      {StandinBackend::kWebClientHost,
       "/clientui/message.html?icon=3&text=Vent",
       200,
       "webClient",
       {">Vent<"},
       {"id=\"confirm\""}},
      {StandinBackend::kWebClientHost,
       "/clientui/manlogin.html",
       200,
       "webClient",
       {"'manlogin.html?user=' + encodeURIComponent(u) + '&pass=' + encodeURIComponent(p)"},
       {}},
      {StandinBackend::kWebClientHost,
       "/clientui/callback?code=c&state=s",
       200,
       "webClient",
       {"Callback"},
       {}},
      {StandinBackend::kWebClientHost, "/clientui/ManLogin.html", 404, "webClient", {"<html>"}, {}},
      {StandinBackend::kIdpHost,
       "/clientui/index.html",
       404,
       "identityProvider",
       {"<html>"},
       {"id=\"index\""}},
      {"127.0.0.1", "/clientui/index.html", 404, "backend", {}, {"id=\"index\""}},
      {StandinBackend::kApiHost, "/mac/api/oidc/login", 200, "backend", {"<html>"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    const auto page = fetch(backend_->hostUrl(c.host) + c.target);
    ASSERT_EQ(page.error, "");
    EXPECT_EQ(page.status, c.status);
    for (const auto& text : c.contains) EXPECT_NE(page.body.find(text), std::string::npos) << text;
    for (const auto& text : c.lacks) EXPECT_EQ(page.body.find(text), std::string::npos) << text;
  }
  const auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].host + cases[i].target);
    EXPECT_EQ(journal[i]["host"], cases[i].host);
    EXPECT_EQ(journal[i]["site"], cases[i].site);
    EXPECT_EQ(journal[i]["target"], cases[i].target);
    EXPECT_EQ(journal[i]["hasAuthorization"], false);
  }

  ASSERT_TRUE(backend_->resetJournal());
  EXPECT_EQ(
      fetch(backend_->hostUrl(StandinBackend::kWebClientHost) + "/", "GET", "", {"Authorization: Basic eA=="})
          .status,
      200);
  EXPECT_EQ(backend_->journal().at(0)["hasAuthorization"], true);
}

TEST_F(StandinBackendIntegrationTest, RedirectChainHopsAcrossHostsAndEndsOnAPage) {
  std::string url = backend_->baseUrl() + "/_test/redirect?hops=4";
  std::vector<std::string> hosts = {"127.0.0.1"};
  test::RawResponse page;
  for (int hop = 0; hop < 10; ++hop) {
    page = fetch(url);
    ASSERT_EQ(page.error, "") << url;
    if (page.status != 302) break;
    // The next hop keeps the port the request came in on.
    EXPECT_NE(page.location.find(":" + std::to_string(backend_->port()) + "/_test/"), std::string::npos);
    url = page.location;
    hosts.push_back(hostOf(url));
  }
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"plain\""), std::string::npos);
  ASSERT_EQ(hosts.size(), 5u);
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()).size(), hosts.size());
  EXPECT_EQ(backend_->journal().size(), 5u);

  // Without a port in the Host header (a browser's host mapping onto the default port) none is added.
  const auto unmapped =
      fetch(backend_->baseUrl() + "/_test/redirect?hops=1", "GET", "", {"Host: app.quorvantis.localhost"});
  EXPECT_EQ(unmapped.location, "https://security-check.unilogin.localhost/_test/redirect?hops=0");
}

TEST_F(StandinBackendIntegrationTest, EngineTestPagesAnswerAsTheirNamesSay) {
  const std::string base = backend_->hostUrl(StandinBackend::kWebClientHost);
  const auto missing = fetch(base + "/_test/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<html>"), std::string::npos);

  const auto fragment = fetch(base + "/_test/fragment");
  EXPECT_NE(fragment.body.find("href=\"#part2\""), std::string::npos);
  EXPECT_NE(fragment.body.find("location.hash"), std::string::npos);
  const auto late = fetch(base + "/_test/late-input?ms=50");
  EXPECT_NE(late.body.find("'lateInput'"), std::string::npos);
  EXPECT_NE(late.body.find("}, 50); });"), std::string::npos);
  // A delay beyond the bound is cut to it, and an unreadable one takes the default.
  EXPECT_NE(fetch(base + "/_test/late-input?ms=99999999").body.find("}, 60000); });"), std::string::npos);
  EXPECT_NE(fetch(base + "/_test/late-input?ms=-5").body.find("}, 300); });"), std::string::npos);

  const auto started = std::chrono::steady_clock::now();
  const auto slow = fetch(base + "/_test/slow?ms=400");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(slow.status, 200);
  EXPECT_NE(slow.body.find("id=\"plain\""), std::string::npos);
}

TEST_F(StandinBackendIntegrationTest, LoginSettingsReachTheBackendByItsHostName) {
  settings_ = backend_->loginSettings();
  auto echo = call(Endpoint::echo("navn"));
  ASSERT_TRUE(echo.ok()) << errorDescription(echo.error());
  EXPECT_EQ(web::messageURL(settings_), "https://www.quorvantis.localhost/clientui/message.html");
  EXPECT_EQ(web::clientUIHosts(settings_),
            (std::set<std::string>{"app.quorvantis.localhost", "www.quorvantis.localhost"}));
  const auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["host"], "api.quorvantis.localhost");
  EXPECT_EQ(journal[0]["hasAuthorization"], true);
}

// A query item of an address, percent-decoded ("+" kept); empty when absent.
std::string queryItem(const std::string& url, const std::string& name) {
  const auto query = url.find('?');
  if (query == std::string::npos) return "";
  std::size_t at = query;
  while (at != std::string::npos) {
    if (url.compare(at + 1, name.size() + 1, name + "=") == 0) {
      const std::size_t start = at + 2 + name.size();
      const std::string raw = url.substr(start, url.find_first_of("&#", start) - start);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    at = url.find('&', at + 1);
  }
  return "";
}

std::string percentEncoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// Where a forwarding page leads the browser: the text in its location.replace('...').
std::string forwardTarget(const std::string& page) {
  const std::string marker = "location.replace('";
  const auto start = page.find(marker);
  if (start == std::string::npos) return "";
  std::string out;
  for (std::size_t i = start + marker.size(); i < page.size() && page[i] != '\''; ++i) {
    if (page.compare(i, 4, "\\u00") == 0 && i + 5 < page.size()) {
      out += static_cast<char>(std::stoi(page.substr(i + 4, 2), nullptr, 16));
      i += 5;
    } else {
      out += page[i];
    }
  }
  return out;
}

TEST_F(StandinBackendIntegrationTest, UniLoginRunsFromTheStartThroughTheProviderToTheCallback) {
  const std::string port = std::to_string(backend_->port());
  for (const bool interstitial : {false, true}) {
    SCOPED_TRACE(interstitial ? "through the security check" : "straight");
    ASSERT_TRUE(backend_->reset());
    ASSERT_TRUE(backend_->setLogin({{"interstitial", interstitial}, {"signIn", "accept"}}));

    const auto start = fetch(backend_->hostUrl(StandinBackend::kApiHost) + "/mac/api/oidc/login", "GET", "",
                             {"Authorization: Basic eA=="});
    ASSERT_EQ(start.status, 302);
    std::string authorize = start.location;
    if (interstitial) {
      EXPECT_EQ(
          start.location.rfind("https://security-check.unilogin.localhost:" + port + "/ndbd/check?next=", 0),
          0u)
          << start.location;
      const auto check = fetch(start.location);
      ASSERT_EQ(check.status, 200);
      const std::string verify = forwardTarget(check.body);
      EXPECT_EQ(verify.rfind("https://idp.unilogin.localhost:" + port + "/ndbd/verify?next=", 0), 0u)
          << verify;
      const auto second = fetch(verify);
      ASSERT_EQ(second.status, 200);
      authorize = forwardTarget(second.body);
      EXPECT_EQ(authorize, queryItem(start.location, "next"));
    }
    ASSERT_EQ(authorize.rfind("https://idp.unilogin.localhost:" + port + "/authorize?", 0), 0u) << authorize;
    const std::string redirectUri = queryItem(authorize, "redirect_uri");
    const std::string state = queryItem(authorize, "state");
    EXPECT_EQ(redirectUri, "https://app.quorvantis.localhost/clientui/callback");
    EXPECT_FALSE(queryItem(authorize, "client_id").empty());
    EXPECT_EQ(state.size(), 32u);

    const auto form = fetch(authorize);
    ASSERT_EQ(form.status, 200);
    for (const char* part : {"id=\"username\"", "id=\"password\"", "id=\"idpSubmit\"", "action=\"/login\""})
      EXPECT_NE(form.body.find(part), std::string::npos) << part;
    EXPECT_NE(form.body.find("value=\"" + state + "\""), std::string::npos);

    const std::string posted = "client_id=x&redirect_uri=" + percentEncoded(redirectUri) + "&state=" + state +
                               "&username=elev1&password=hemmelig";
    const auto submitted = fetch(backend_->hostUrl(StandinBackend::kIdpHost) + "/login", "POST", posted,
                                 {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(submitted.status, 302);
    const std::string callback = submitted.location;
    EXPECT_EQ(callback.rfind(redirectUri + "?code=", 0), 0u) << callback;
    const std::string code = queryItem(callback, "code");
    const std::string sessionState = queryItem(callback, "session_state");
    EXPECT_FALSE(code.empty());
    EXPECT_FALSE(sessionState.empty());
    EXPECT_EQ(queryItem(callback, "state"), state);
    EXPECT_EQ(fetch(backend_->hostUrl(StandinBackend::kWebClientHost) +
                    callback.substr(callback.find("/clientui/")))
                  .status,
              200);

    // The code is good for one exchange, with its own state only.
    auto wrongState = call<UNITokenResponse>(Endpoint::exchangeForToken({code, sessionState, state + "x"}));
    ASSERT_TRUE(wrongState.ok());
    EXPECT_EQ(wrongState.value().uniToken, "");
    auto tokens = call<UNITokenResponse>(Endpoint::exchangeForToken({code, sessionState, state}));
    ASSERT_TRUE(tokens.ok()) << errorDescription(tokens.error());
    EXPECT_EQ(tokens.value().result, 0);
    EXPECT_EQ(tokens.value().uniToken, "uni-" + code);
    auto again = call<UNITokenResponse>(Endpoint::exchangeForToken({code, sessionState, state}));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().result, 1);
    EXPECT_EQ(again.value().uniToken, "");

    auto signIn = call<SignInResponse>(Endpoint::signIn(SignIn::make(tokens.value().uniToken, "")));
    ASSERT_TRUE(signIn.ok()) << errorDescription(signIn.error());
    EXPECT_EQ(signIn.value().result, SignInStatus::ok);
    EXPECT_TRUE(signIn.value().hasExam);
    EXPECT_TRUE(Token::isValidText(signIn.value().token)) << signIn.value().token;
    EXPECT_NE(signIn.value().token, kToken);

    const auto counts = backend_->login();
    EXPECT_EQ(counts["starts"], 1);
    EXPECT_EQ(counts["codesIssued"], 1);
    EXPECT_EQ(counts["exchanges"], 3);
    EXPECT_EQ(counts["exchangesOfIssuedCodes"], 1);
    EXPECT_EQ(counts["signIns"], 1);

    // Only the calls to the backend carried the credential.
    std::set<std::string> sites;
    for (const auto& entry : backend_->journal()) {
      SCOPED_TRACE(entry["target"].get<std::string>());
      sites.insert(entry["site"].get<std::string>());
      EXPECT_EQ(entry["hasAuthorization"], entry["site"] == "backend");
    }
    EXPECT_EQ(sites.size(), interstitial ? 4u : 3u);
  }
}

TEST_F(StandinBackendIntegrationTest, SignInScenariosDecideTheAnswer) {
  struct Case {
    const char* name;
    nlohmann::json scenario;
    int resultCode;
    bool freshToken;
    std::string failureText;
  };
  const std::vector<Case> cases = {
      {"default", nlohmann::json::object(), 0, false, ""},
      {"accept", {{"signIn", "accept"}}, 0, true, ""},
      {"reject",
       {{"signIn", "reject"}},
       2,
       false,
       "Elev ikke fundet (brugernavn eller adgangskode er ugyldig) (kode 2)"},
      {"reject with a message",
       {{"signIn", "reject"}, {"rejectMessage", " Forkert adgangskode\n"}},
       2,
       false,
       "Forkert adgangskode (kode 2)"},
      {"back to the old answer", {{"signIn", "default"}, {"rejectMessage", ""}}, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.scenario.empty()) {
      ASSERT_TRUE(backend_->setLogin(c.scenario));
    }
    auto answer = call<SignInResponse>(Endpoint::signIn(SignIn::make("elev 1", "p a+ss%&")));
    ASSERT_TRUE(answer.ok()) << errorDescription(answer.error());
    EXPECT_EQ(answer.value().resultCode, c.resultCode);
    if (c.resultCode == 0) {
      EXPECT_TRUE(answer.value().hasExam);
      EXPECT_EQ(answer.value().token != kToken, c.freshToken);
      EXPECT_TRUE(Token::isValidText(answer.value().token));
      EXPECT_EQ(backend_->login()["lastSessionToken"], answer.value().token);
    } else {
      EXPECT_EQ(answer.value().failureText(settings_.webSiteHost), c.failureText);
    }
  }
  // The journal holds the sign-in body as sent: the password byte for byte.
  const auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), cases.size());
  const auto body = nlohmann::json::parse(journal.back()["body"].get<std::string>());
  EXPECT_EQ(body["Username"], "elev 1");
  EXPECT_EQ(body["Password"], "p a+ss%&");
  EXPECT_EQ(backend_->login()["signIns"], cases.size());
}

TEST_F(StandinBackendIntegrationTest, WebClientPagesFillInAndConfirmByThemselvesOnlyWhenAsked) {
  const std::string web = backend_->hostUrl(StandinBackend::kWebClientHost);
  const std::string manual = web + "/clientui/manlogin.html";
  const std::string error = web + "/clientui/message.html?icon=1&text=Fejl&confirm=Tilbage";
  const std::string success = web + "/clientui/message.html?icon=0&text=Fint";
  const std::string pressesConfirm = "getElementById('confirm').click(); }, 700)";
  EXPECT_EQ(fetch(manual).body.find("loginButton').click()"), std::string::npos);
  EXPECT_EQ(fetch(error).body.find("click()"), std::string::npos);

  ASSERT_TRUE(backend_->setLogin({{"manualUser", "elev 1"},
                                  {"manualPass", "p a+ss%&"},
                                  {"manualAutoSubmitMs", 400},
                                  {"confirmAfterMs", 700}}));
  const auto filled = fetch(manual).body;
  EXPECT_NE(filled.find("'elev 1'"), std::string::npos) << filled;
  EXPECT_NE(filled.find("'p a+ss%\\u0026'"), std::string::npos) << filled;
  EXPECT_NE(filled.find("getElementById('loginButton').click(); }, 400)"), std::string::npos) << filled;
  // The submitted form comes back with its values and submits nothing more.
  const auto submitted = fetch(manual + "?user=elev%201&pass=p%20a%2Bss%25%26").body;
  EXPECT_EQ(submitted.find("loginButton').click()"), std::string::npos);
  EXPECT_NE(fetch(error).body.find(pressesConfirm), std::string::npos);
  EXPECT_EQ(fetch(success).body.find("click()"), std::string::npos) << "a page without a button presses none";
}

TEST_F(StandinBackendIntegrationTest, LoginPagesRefuseWhatARealProviderWould) {
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"}}));
  const std::string idp = backend_->hostUrl(StandinBackend::kIdpHost);
  EXPECT_EQ(
      fetch(idp + "/authorize?redirect_uri=https%3A%2F%2Fapp.quorvantis.localhost%2Fclientui%2Fcallback")
          .status,
      400);
  // Only the registered redirect address gets a code.
  const auto foreign = fetch(idp + "/login", "POST",
                             "redirect_uri=https%3A%2F%2Fapp.quorvantis.localhost.evil.example%2Fcb&state=s",
                             {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.location, "");
  EXPECT_EQ(backend_->login()["codesIssued"], 0);
  auto unknown = call<UNITokenResponse>(Endpoint::exchangeForToken({"made-up", "", "s"}));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.value().uniToken, "");
  // The security check forwards to the provider only.
  EXPECT_EQ(fetch(backend_->hostUrl(StandinBackend::kInterstitialHost) +
                  "/ndbd/check?next=https%3A%2F%2Fidp.unilogin.localhost.evil.example%2F")
                .status,
            404);
  EXPECT_EQ(fetch(idp + "/ndbd/verify?next=https%3A%2F%2Fevil.example%2F").status, 400);

  // A scenario of the wrong shape changes nothing; numbers are held within their bounds.
  for (const auto& bad : std::vector<nlohmann::json>{{{"signIn", "maybe"}},
                                                     {{"slowIdpSeconds", "x"}},
                                                     {{"interstitial", 1}},
                                                     {{"slowIdpSeconds", 1.5}},
                                                     {{"redirectUri", nullptr}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(backend_->setLogin(bad));
  }
  ASSERT_TRUE(backend_->setLogin({{"slowIdpSeconds", 100000}, {"interstitialMs", -4}}));
  const auto scenario = backend_->login()["scenario"];
  EXPECT_EQ(scenario["signIn"], "accept");
  EXPECT_EQ(scenario["slowIdpSeconds"], 60);
  EXPECT_EQ(scenario["interstitialMs"], 0);

  // A reset turns the login flow off: the start is the old page again.
  ASSERT_TRUE(backend_->reset());
  const auto page = fetch(backend_->baseUrl() + "/mac/api/oidc/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html>"), std::string::npos);
}

TEST_F(StandinBackendIntegrationTest, TheLoginStartAsksForTheCredentialWhenTheScenarioNamesIt) {
  ASSERT_TRUE(backend_->setLogin({{"credential", "klient:hemmelig"}}));
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {"none", {}, 401},
      {"another", {"Authorization: Basic " + base64Encode("klient:forkert")}, 401},
      {"the credential", {"Authorization: Basic " + base64Encode("klient:hemmelig")}, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start =
        fetch(backend_->hostUrl(StandinBackend::kApiHost) + "/mac/api/oidc/login", "GET", "", c.headers);
    EXPECT_EQ(start.status, c.status);
    EXPECT_EQ(start.location.empty(), c.status != 302) << start.location;
  }
  const auto counters = backend_->login();
  EXPECT_EQ(counters["starts"], 1);
  EXPECT_EQ(counters["refusedStarts"], 2);
}

TEST_F(StandinBackendIntegrationTest, SlowProviderPageShowsItsFormLongBeforeItFinishes) {
  ASSERT_TRUE(backend_->setLogin({{"slowIdpSeconds", 3}}));
  const auto start = fetch(backend_->baseUrl() + "/mac/api/oidc/login");
  ASSERT_EQ(start.status, 302);

  struct Progress {
    std::string body;
    std::optional<std::chrono::steady_clock::time_point> formSeen;
  } progress;
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, start.location.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, backend_->caFile().c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* to) {
        auto* p = static_cast<Progress*>(to);
        p->body.append(data, size * n);
        if (!p->formSeen && p->body.find("id=\"idpSubmit\"") != std::string::npos)
          p->formSeen = std::chrono::steady_clock::now();
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(progress.formSeen.has_value());
  EXPECT_GE(ended - begun, std::chrono::seconds(3));
  EXPECT_GE(ended - *progress.formSeen, std::chrono::milliseconds(1500));
  EXPECT_NE(progress.body.find("</html>"), std::string::npos);
}

TEST(StandinBackendLifetimeTest, TheChildDiesWithACrashingTestProcess) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd outRead(out[0]), outWrite(out[1]);
  const auto self = thisExecutable();
  ASSERT_TRUE(self);
  std::vector<std::string> env = {std::string(kProbeVariable) + "=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto started = Subprocess::start(
      {{self->string()}, ProgramLookup::exactPath, {{0, inRead.get()}, {1, outWrite.get()}, {2, 2}}, env});
  inRead.reset();
  outWrite.reset();
  ASSERT_TRUE(started) << started.error();
  Subprocess probe = std::move(started.value());

  std::string line;
  pollfd readable{outRead.get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 30000) > 0) {
    char buf[32];
    const ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  int child = -1;
  std::sscanf(line.c_str(), "pid %d", &child);
  // Not our child: only a pidfd can tell when it has ended.
  const UniqueFd pidfd(child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);

  inWrite.reset();  // the probe now dies abruptly
  const auto status = probe.wait(30);
  if (child <= 0) GTEST_SKIP() << "the probe could not start a stand-in: " << line;
  ASSERT_TRUE(pidfd.valid());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signalled);
  // A pidfd turns readable when its process has ended.
  pollfd ended{pidfd.get(), POLLIN, 0};
  if (::poll(&ended, 1, 10000) != 1) {
    ADD_FAILURE() << "stand-in " << child << " outlived its test process";
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
}

}  // namespace
}  // namespace qv
