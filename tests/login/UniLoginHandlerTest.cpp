#include <gtest/gtest.h>

#include "login/LoginHandlerTestSupport.h"
#include "login/UniLoginHandler.h"

namespace qv {
namespace {

using test::FakeTransport;
using test::LoggedLine;
using test::ok;
using test::signInAnswer;

constexpr const char* kCallback = "https://app.quorvantis.localhost/clientui/callback";
constexpr const char* kWaitWarning = "UNILogin: siden er ikke vist efter 15 sek., fjerner ventesiden";

// The identity provider's authorisation page naming `redirect` as where the code goes.
std::string authorizePage(const std::string& redirect) {
  return "https://idp.unilogin.localhost/authorize?client_id=qv&redirect_uri=" + redirect + "&state=S";
}

using test::debug;
using test::info;
using test::warning;

class UniLoginHandlerTest : public test::HandlerWorld<UniLoginHandler> {
 protected:
  std::optional<std::string> redirect() {
    return onMain([&] { return handler_->redirectURI(); });
  }
  // Counts the handler's publications from now on.
  std::shared_ptr<int> countPublications() {
    auto count = std::make_shared<int>(0);
    onMain([&] { handler_->addObserver([count] { ++*count; }); });
    return count;
  }
};

TEST_F(UniLoginHandlerTest, StartsOnTheBackendsLoginStartUnderTheWaitPage) {
  create();
  const WebFlowState first = state();
  ASSERT_EQ(first.kind(), WebFlowState::Case::ready);
  const URLRequest& start = *first.request();
  EXPECT_EQ(start.url, std::string(test::kBackendBaseUrl) + "/mac/api/oidc/login");
  EXPECT_EQ(start.method, "GET");
  EXPECT_EQ(start.timeout, 60);
  EXPECT_EQ(start.cachePolicy, URLRequest::CachePolicy::reloadIgnoringLocalCacheData);
  EXPECT_TRUE(start.headerValue("Authorization").has_value());
  EXPECT_TRUE(overlay());
  EXPECT_EQ(lines(), std::vector<LoggedLine>{});  // creation is silent
}

TEST_F(UniLoginHandlerTest, RedirectAddressInAnAddress) {
  struct Case {
    const char* address;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://idp.unilogin.localhost/"
       "auth?client_id=x&redirect_uri=https%3A%2F%2Fapp.quorvantis.localhost%2Fcb&s=1",
       "https://app.quorvantis.localhost/cb"},
      {"https://idp.unilogin.localhost/auth?REDIRECT_URI=https://app.quorvantis.localhost/cb",
       "https://app.quorvantis.localhost/cb"},
      {"https://idp.unilogin.localhost/auth?redirect_uri=HTTP://app.quorvantis.localhost:8080/cb?x=1",
       "HTTP://app.quorvantis.localhost:8080/cb?x=1"},
      // Only the first item of that name counts.
      {"https://idp.unilogin.localhost/auth?redirect_uri=ftp://a.quorvantis.dk/&redirect_uri=https://"
       "a.quorvantis.dk/",
       std::nullopt},
      {"https://idp.unilogin.localhost/auth?redirect_uri=javascript:alert(1)", std::nullopt},
      {"https://idp.unilogin.localhost/auth?redirect_uri=https:/cb", std::nullopt},
      {"https://idp.unilogin.localhost/auth?redirect_uri=https:///cb", std::nullopt},
      {"https://idp.unilogin.localhost/auth?redirect_uri=/clientui/callback", std::nullopt},
      {"https://idp.unilogin.localhost/auth?redirect_uri=", std::nullopt},
      {"https://idp.unilogin.localhost/auth?redirect_uri", std::nullopt},
      {"https://idp.unilogin.localhost/auth?redirect=https://app.quorvantis.localhost/cb", std::nullopt},
      {"https://idp.unilogin.localhost/auth", std::nullopt},
      {"not an address?redirect_uri=https://app.quorvantis.localhost/cb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(UNILoginRedirect::redirectURI(c.address), c.expected);
  }
}

TEST_F(UniLoginHandlerTest, MatchingTheRedirectAddress) {
  struct Case {
    const char* address;
    const char* redirect;
    bool expected;
  };
  const char* cb = "https://app.quorvantis.localhost/callback";
  const std::vector<Case> cases = {
      {"https://app.quorvantis.localhost/callback?code=1&state=2", cb, true},
      {"https://app.quorvantis.localhost/Callback.html?code=1", cb, true},
      {"https://app.quorvantis.localhost/callback//", cb, true},
      {"https://app.quorvantis.localhost/callback.html/", cb, false},  // ".html" only when it ends the path
      {"HTTPS://APP.Quorvantis.localhost:8443/callback#frag", cb, true},
      {"https://someone@app.quorvantis.localhost/callback", cb, true},
      {"https://app.quorvantis.localhost/callback", "https://app.quorvantis.localhost/callback/?x=1", true},
      {"http://app.quorvantis.localhost/callback", cb, false},
      {"https://www.quorvantis.localhost/callback", cb, false},
      {"https://app.quorvantis.localhost/callback/more", cb, false},
      {"https://app.quorvantis.localhost/", cb, false},
      {"/callback", cb, false},
      {"https://app.quorvantis.localhost/callback", "/callback", false},
      {"mailto:x@app.quorvantis.localhost", "mailto:x@app.quorvantis.localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " ~ " + c.redirect);
    EXPECT_EQ(UNILoginRedirect::matches(c.address, c.redirect), c.expected);
  }
}

TEST_F(UniLoginHandlerTest, OnlyOwnHostsMayReceiveTheCode) {
  struct Case {
    const char* host;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"app.quorvantis.localhost", true},  // web client host
      {"WWW.Quorvantis.Localhost", true},  // web site host, letter case aside
      {"api.quorvantis.localhost", true},  // the backend's host
      {"login.quorvantis.dk", true},       // under the product's domain
      {"a.b.QUORVANTIS.DK", true},
      {"quorvantis.evil.com", false},  // look-alikes that merely hold the word
      {"evilquorvantis.dk", false},
      {"quorvantis.dk.evil.com", false},
      {"app.quorvantis.localhost.evil.com", false},
      {"quorvantis.localhost", false},
      {"quorvantis.dk", false},  // the bare domain is not configured
      {"idp.unilogin.localhost", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(UNILoginRedirect::isOwnHost(*settings_, c.host), c.expected);
  }
}

TEST_F(UniLoginHandlerTest, RemembersTheRedirectAddressOnlyOnOwnHosts) {
  struct Step {
    std::string address;
    bool atCommit;  // seen by didNavigateTo instead of willNavigateTo
    std::optional<std::string> remembered;
    std::vector<LoggedLine> logged;  // lines that reach the log
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string app = "https://app.quorvantis.localhost/callback";
  const std::vector<Case> cases = {
      {"look-alike hosts are never remembered",
       {{authorizePage("https://quorvantis.evil.com/callback"), false, std::nullopt, {}},
        {authorizePage("https://evilquorvantis.dk/callback"), false, std::nullopt, {}},
        {authorizePage("https://app.quorvantis.localhost.evil.com/callback"), true, std::nullopt, {}}}},
      {"other schemes, no host, relative",
       {{authorizePage("quorvantis://app.quorvantis.localhost/callback"), false, std::nullopt, {}},
        {authorizePage("https:///callback"), false, std::nullopt, {}},
        {authorizePage("/clientui/callback"), false, std::nullopt, {}}}},
      {"remembered once, replaced by another own address, kept over a look-alike",
       {{authorizePage(app), false, app, {info("UNILogin: redirect_uri = " + app)}},
        {authorizePage(app), false, app, {}},
        {authorizePage("https://login.quorvantis.dk/cb?x=1"),
         false,
         "https://login.quorvantis.dk/cb?x=1",
         {info("UNILogin: redirect_uri = https://login.quorvantis.dk/cb?<skjult>")}},
        {authorizePage("https://quorvantis.evil.com/cb"), false, "https://login.quorvantis.dk/cb?x=1", {}},
        {authorizePage("https://www.quorvantis.localhost/cb"),
         true,
         "https://www.quorvantis.localhost/cb",
         {info("UNILogin: redirect_uri = https://www.quorvantis.localhost/cb")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.address);
      const auto before = mark();
      if (step.atCommit) {
        navigate(step.address);
      } else {
        willNavigate(step.address);
      }
      EXPECT_EQ(redirect(), step.remembered);
      EXPECT_EQ(loggedSince(before), step.logged);
    }
  }
  // A reset keeps what was learnt.
  reset();
  EXPECT_EQ(redirect(), "https://www.quorvantis.localhost/cb");
}

TEST_F(UniLoginHandlerTest, WaitPageStaysOverInterstitialsAndLiftsAtTheFirstOtherPage) {
  struct Case {
    const char* name;
    std::vector<std::string> loads;
    std::vector<bool> shown;  // after each load
  };
  const std::vector<Case> cases = {
      {"security check and ndbd pages keep it",
       {"https://security-check.unilogin.localhost/check?x=1", "https://SECURITY-CHECK.unilogin.localhost/",
        "https://idp.unilogin.localhost/NDBD/step", "https://idp.unilogin.localhost/login",
        "https://security-check.unilogin.localhost/again"},
       {true, true, true, false, false}},
      {"a host that only holds the word is a page", {"https://xsecurity-check.unilogin.localhost/"}, {false}},
      {"ndbd without its slashes is a page", {"https://idp.unilogin.localhost/ndbd"}, {false}},
      {"an address without host is a page", {"about:blank"}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create();
    auto published = countPublications();
    for (std::size_t i = 0; i < c.loads.size(); ++i) {
      SCOPED_TRACE(c.loads[i]);
      finishLoading(c.loads[i]);
      EXPECT_EQ(overlay(), c.shown[i]);
    }
    EXPECT_EQ(*published, 1);  // the lift, once
    rt_->advance(20);
    EXPECT_EQ(loggedSince(0), std::vector<LoggedLine>{});  // lifted in time: no time-out line
  }
}

TEST_F(UniLoginHandlerTest, WaitPageTimesOutAfterFifteenSeconds) {
  create();
  auto published = countPublications();
  rt_->advance(14.9);
  EXPECT_TRUE(overlay());
  rt_->advance(0.1);
  EXPECT_FALSE(overlay());
  EXPECT_EQ(*published, 1);
  EXPECT_EQ(loggedSince(0), std::vector<LoggedLine>{warning(kWaitWarning)});
  rt_->advance(60);
  EXPECT_EQ(loggedSince(0).size(), 1u);
}

TEST_F(UniLoginHandlerTest, ResetVoidsTheEarlierTimeOut) {
  create();
  rt_->advance(10);
  reset();
  EXPECT_EQ(loggedSince(0), std::vector<LoggedLine>{info("UNILogin: reset to initial state")});
  rt_->advance(5);  // the first check falls due and does nothing
  EXPECT_TRUE(overlay());
  rt_->advance(9.9);
  EXPECT_TRUE(overlay());
  rt_->advance(0.1);
  EXPECT_FALSE(overlay());
  EXPECT_EQ(loggedSince(1), std::vector<LoggedLine>{warning(kWaitWarning)});

  // A page lifts it, a reset shows it again with a new window of its own.
  const auto before = mark();
  reset();
  EXPECT_TRUE(overlay());
  finishLoading("https://idp.unilogin.localhost/login");
  EXPECT_FALSE(overlay());
  reset();
  EXPECT_TRUE(overlay());
  rt_->advance(15);
  EXPECT_FALSE(overlay());
  EXPECT_EQ(loggedSince(before),
            (std::vector<LoggedLine>{info("UNILogin: reset to initial state"),
                                     info("UNILogin: reset to initial state"), warning(kWaitWarning)}));
}

TEST_F(UniLoginHandlerTest, PendingTimeOutDoesNotKeepTheHandler) {
  create();
  std::weak_ptr<UniLoginHandler> weak = handler_;
  onMain([&] { handler_.reset(); });
  EXPECT_TRUE(weak.expired());
  rt_->advance(20);
  EXPECT_EQ(lines(), std::vector<LoggedLine>{});
}

TEST_F(UniLoginHandlerTest, RecognisesTheCallback) {
  struct Case {
    const char* name;
    std::optional<std::string> redirect;  // learnt from the provider's page first
    std::string address;
    std::optional<nlohmann::json> exchange;  // the exchange's body; none: no callback
    std::vector<LoggedLine> lines;           // every line of the commit
  };
  auto exchange = [](const char* code, const char* sessionState, const char* state) {
    return nlohmann::json{{"code", code}, {"sessions_state", sessionState}, {"state", state}};
  };
  const std::string reset = "UNILogin: reset to initial state";
  const std::string landed = "UNILogin: landed on index — resetting to login URL";
  const std::string app = "https://app.quorvantis.localhost/callback";
  const std::vector<Case> cases = {
      {"web client host while no redirect is known",
       std::nullopt,
       std::string(kCallback) + "?code=C1&state=S1&session_state=SS1",
       exchange("C1", "SS1", "S1"),
       {info("UNILogin: OAuth code received on /clientui/callback, exchanging for token")}},
      {"the index with a code is a callback, not a reset",
       std::nullopt,
       "https://www.quorvantis.localhost/?code=C2&state=S2",
       exchange("C2", "", "S2"),
       {info("UNILogin: OAuth code received on /, exchanging for token")}},
      {"host letter case, empty state",
       std::nullopt,
       "https://APP.Quorvantis.localhost/cb?code=C3&state=",
       exchange("C3", "", ""),
       {info("UNILogin: OAuth code received on /cb, exchanging for token")}},
      {"percent-decoded values",
       std::nullopt,
       std::string(kCallback) + "?code=a%2Bb+c&state=%26&session_state=x%20y",
       exchange("a+b+c", "x y", "&"),
       {info("UNILogin: OAuth code received on /clientui/callback, exchanging for token")}},
      {"empty code on the index resets",
       std::nullopt,
       "https://app.quorvantis.localhost/index.html?code=&state=S",
       std::nullopt,
       {info(landed), info(reset)}},
      {"no state",
       std::nullopt,
       std::string(kCallback) + "?code=C",
       std::nullopt,
       {debug("UNILogin: unhandled path on client UI: /clientui/callback")}},
      {"the item names count exactly",
       std::nullopt,
       std::string(kCallback) + "?Code=C&state=S",
       std::nullopt,
       {debug("UNILogin: unhandled path on client UI: /clientui/callback")}},
      {"another host",
       std::nullopt,
       "https://idp.unilogin.localhost/cb?code=C&state=S",
       std::nullopt,
       {debug("UNILogin: navigated to idp.unilogin.localhost — passing through")}},
      {"no host",
       std::nullopt,
       "about:blank",
       std::nullopt,
       {debug("UNILogin: navigated to unknown — passing through")}},
      {"a client page in other letter case is passed through",
       std::nullopt,
       "https://APP.quorvantis.localhost/clientui/other",
       std::nullopt,
       {debug("UNILogin: navigated to APP.quorvantis.localhost — passing through")}},
      {"known redirect: .html and letter case ignored",
       app,
       "https://app.quorvantis.localhost/Callback.html?code=C&state=S",
       exchange("C", "", "S"),
       {info("UNILogin: OAuth code received on /Callback.html, exchanging for token")}},
      {"known redirect: trailing slashes and port ignored",
       app,
       "https://app.quorvantis.localhost:444/callback//?code=C&state=S#top",
       exchange("C", "", "S"),
       {info("UNILogin: OAuth code received on /callback//, exchanging for token")}},
      {"known redirect: .html before a slash differs",
       app,
       "https://app.quorvantis.localhost/callback.html/?code=C&state=S",
       std::nullopt,
       {debug("UNILogin: unhandled path on client UI: /callback.html/")}},
      {"known redirect: the index with a code resets",
       app,
       "https://app.quorvantis.localhost/?code=C&state=S",
       std::nullopt,
       {info(landed), info(reset)}},
      {"known redirect: another client path",
       app,
       std::string(kCallback) + "?code=C&state=S",
       std::nullopt,
       {debug("UNILogin: unhandled path on client UI: /clientui/callback")}},
      {"known redirect outside the client hosts",
       "https://login.quorvantis.dk/oidc/cb",
       "https://login.quorvantis.dk/oidc/cb?code=C&state=S&session_state=",
       exchange("C", "", "S"),
       {info("UNILogin: OAuth code received on /oidc/cb, exchanging for token")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    if (c.redirect) {
      willNavigate(authorizePage(*c.redirect));
      ASSERT_EQ(redirect(), c.redirect);
    }
    transport_->enqueueUnanswered();
    const auto before = mark();
    navigate(c.address);
    EXPECT_EQ(linesSince(before), c.lines);
    if (c.exchange) {
      EXPECT_EQ(state(), WebFlowState::loading());
      ASSERT_EQ(transport_->requestCount(), 1u);
      EXPECT_EQ(path(0), "/mac/api/oidc/login-callback");
      EXPECT_EQ(body(0), *c.exchange);
    } else {
      EXPECT_EQ(transport_->requestCount(), 0u);
      EXPECT_EQ(state().kind(), WebFlowState::Case::ready);
    }
  }
}

TEST_F(UniLoginHandlerTest, OutcomesOfTheSignIn) {
  struct Case {
    const char* name;
    std::vector<TransportResult> answers;  // the exchange's, then the sign-in's
    std::string user;                      // the sign-in's user name; unused without a sign-in
    std::optional<std::string> failure;    // none: success
    std::vector<LoggedLine> lines;         // after the callback's own line
  };
  const std::string exchanged = "UNILogin: token exchanged, signing in";
  const std::string uni = R"({"Result":0,"UniToken":"UNI-1"})";
  const std::vector<Case> cases = {
      {"accepted",
       {ok(uni), ok(signInAnswer(0, test::kSessionToken, true))},
       "UNI-1",
       std::nullopt,
       {info(exchanged), info("UNILogin: sign in success")}},
      {"accepted when already signed in",
       {ok(uni), ok(signInAnswer(1, test::kSessionToken, true))},
       "UNI-1",
       std::nullopt,
       {info(exchanged), info("UNILogin: sign in success")}},
      {"ok without an exam",
       {ok(uni), ok(signInAnswer(0, test::kSessionToken, false))},
       "UNI-1",
       "Login-svaret fra Quorvantis-serveren var ufuldstændigt (prøve mangler). Kontakt Quorvantis.",
       {info(exchanged), warning("UNILogin: sign in rejected — Result 0")}},
      {"ok with a token that is no UUID",
       {ok(uni), ok(signInAnswer(0, "not-a-uuid", true))},
       "UNI-1",
       "Login-svaret fra Quorvantis-serveren var ufuldstændigt (token mangler). Kontakt Quorvantis.",
       {info(exchanged), warning("UNILogin: sign in rejected — Result 0")}},
      {"rejected with the backend's message",
       {ok(uni), ok(signInAnswer(2, "", false, "  Forkert login\n"))},
       "UNI-1",
       "Forkert login (kode 2)",
       {info(exchanged), warning("UNILogin: sign in rejected — Result 2")}},
      {"rejected without a message",
       {ok(uni), ok(signInAnswer(2, test::kSessionToken, true))},
       "UNI-1",
       "Elev ikke fundet (brugernavn eller adgangskode er ugyldig) (kode 2)",
       {info(exchanged), warning("UNILogin: sign in rejected — Result 2")}},
      {"an empty exchanged token still signs in",
       {ok(R"({"Result":0})"), ok(signInAnswer(4, "", false))},
       "",
       "Eksamen er afsluttet (kode 4)",
       {info(exchanged), warning("UNILogin: sign in rejected — Result 4")}},
      {"the exchange fails in transport",
       {FakeTransport::failure(-1009)},
       "",
       "Ingen internetforbindelse. Tjek netværket og prøv igen.",
       {warning("UNILogin: sign in failed — fake transport failure (-1009)")}},
      {"the sign-in fails with HTTP 500",
       {ok(uni), FakeTransport::answer(500, std::string("oops"))},
       "UNI-1",
       "Quorvantis-serveren har problemer lige nu (HTTP 500). Prøv igen om lidt. Fortsætter problemet, så "
       "kontakt Quorvantis.",
       {info(exchanged), warning("UNILogin: sign in failed — HTTP 500")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    for (const auto& answer : c.answers) transport_->enqueue(answer);
    auto kinds = watch();
    const auto before = mark();
    navigate(std::string(kCallback) + "?code=C&state=S");
    settle();

    const WebFlowState end = state();
    ASSERT_EQ(transport_->requestCount(), c.answers.size());
    if (c.answers.size() == 2) {
      EXPECT_EQ(path(1), "/mac/api/signIn");
      EXPECT_EQ(body(1)["Username"], c.user);
      EXPECT_EQ(body(1)["Password"], "");
    }
    ASSERT_NO_FATAL_FAILURE(expectOutcome(end, c.failure));
    if (!c.failure) {
      EXPECT_EQ(end.answer()->token, test::kSessionToken);
    }
    auto expected = c.lines;
    expected.insert(expected.begin(),
                    info("UNILogin: OAuth code received on /clientui/callback, exchanging for token"));
    EXPECT_EQ(loggedSince(before), expected);
    // Loading at the callback, then the outcome; nothing in between.
    EXPECT_EQ(*kinds, (std::vector<WebFlowState::Case>{WebFlowState::Case::loading, end.kind()}));
  }
}

TEST_F(UniLoginHandlerTest, NoCodeStateOrTokenReachesTheLog) {
  const std::vector<std::string> secrets = {"c0deSECRET", "st4teSECRET", "sessSECRET", "uniSECRET",
                                            test::kSessionToken};
  create();
  willNavigate(authorizePage("https://app.quorvantis.localhost/callback?nonce=nonceSECRET"));
  finishLoading("https://idp.unilogin.localhost/login?state=st4teSECRET");
  transport_->enqueue(ok(R"({"UniToken":"uniSECRET"})"));
  transport_->enqueue(ok(signInAnswer(0, test::kSessionToken, true)));
  navigate(
      "https://app.quorvantis.localhost/callback?code=c0deSECRET&state=st4teSECRET&session_state=sessSECRET");
  settle();
  ASSERT_EQ(state().kind(), WebFlowState::Case::success);
  // A second round that fails, with the code in a foreign and an unhandled address.
  navigate("https://idp.unilogin.localhost/x?code=c0deSECRET&state=st4teSECRET");
  navigate("https://app.quorvantis.localhost/other?code=c0deSECRET");
  release();

  expectNoSecretWritten("UNILogin: sign in success", secrets);
  EXPECT_EQ(log_.text().find("nonceSECRET"), std::string::npos);
}

}  // namespace
}  // namespace qv
