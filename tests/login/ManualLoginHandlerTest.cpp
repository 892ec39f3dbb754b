#include <gtest/gtest.h>

#include "login/LoginHandlerTestSupport.h"
#include "login/ManualLoginHandler.h"

namespace qv {
namespace {

using test::FakeTransport;
using test::LoggedLine;
using test::ok;
using test::signInAnswer;

constexpr const char* kPage = "https://www.quorvantis.localhost/clientui/manlogin.html";

using test::debug;
using test::info;
using test::warning;

class ManualLoginHandlerTest : public test::HandlerWorld<ManualLoginHandler> {};

TEST_F(ManualLoginHandlerTest, StartsOnTheManualLoginPageAndResetsToIt) {
  create();
  const WebFlowState first = state();
  ASSERT_EQ(first.kind(), WebFlowState::Case::ready);
  EXPECT_EQ(first.request()->url, kPage);
  EXPECT_EQ(first.request()->method, "GET");
  EXPECT_EQ(first.request()->timeout, 60);
  EXPECT_EQ(first.request()->cachePolicy, URLRequest::CachePolicy::reloadIgnoringLocalCacheData);
  EXPECT_FALSE(first.request()->headerValue("Authorization").has_value());  // a web page, not the backend
  EXPECT_FALSE(overlay());
  EXPECT_EQ(lines(), std::vector<LoggedLine>{});

  onMain([&] { handler_->setState(WebFlowState::failure("x")); });
  auto kinds = watch();
  reset();
  EXPECT_EQ(state(), first);
  EXPECT_EQ(*kinds, std::vector<WebFlowState::Case>{WebFlowState::Case::ready});
  EXPECT_EQ(lines(), std::vector<LoggedLine>{info("ManualLogin: reset to initial state")});
}

TEST_F(ManualLoginHandlerTest, AddressesOfTheWebClient) {
  struct Signed {
    std::string user;
    std::string password;
  };
  struct Case {
    const char* name;
    std::string address;
    std::optional<Signed> signIn;  // none: no sign-in starts
    bool resets;
    std::vector<LoggedLine> lines;
  };
  const std::string landed = "ManualLogin: landed on index — resetting to login URL";
  const std::string received = "ManualLogin: credentials received on /clientui/manlogin.html, signing in";
  const std::vector<Case> cases = {
      {"the page as first loaded",
       kPage,
       std::nullopt,
       false,
       {debug("ManualLogin: unhandled path on client UI: /clientui/manlogin.html")}},
      {"a submission, byte for byte",
       std::string(kPage) + "?user=anna&pass=p%20a%2Bss%25%26",
       Signed{"anna", "p a+ss%&"},
       false,
       {info(received)}},
      {"\"+\" stays \"+\"",
       std::string(kPage) + "?user=a+b&pass=x+y",
       Signed{"a+b", "x+y"},
       false,
       {info(received)}},
      {"empty values", std::string(kPage) + "?user=&pass=", Signed{"", ""}, false, {info(received)}},
      {"first items only, in any order, on the web client host",
       "https://app.quorvantis.localhost/x/manlogin?pass=1&user=u&pass=2",
       Signed{"u", "1"},
       false,
       {info("ManualLogin: credentials received on /x/manlogin, signing in")}},
      {"\"manlogin\" in other letter case",
       "https://www.quorvantis.localhost/clientui/ManLogin.html?user=u&pass=p",
       std::nullopt,
       false,
       {debug("ManualLogin: unhandled path on client UI: /clientui/ManLogin.html")}},
      {"credentials on the index reset",
       "https://www.quorvantis.localhost/index.html?user=u&pass=p",
       std::nullopt,
       true,
       {info(landed)}},
      {"no pass",
       std::string(kPage) + "?user=u",
       std::nullopt,
       false,
       {debug("ManualLogin: unhandled path on client UI: /clientui/manlogin.html")}},
      {"pass without a value",
       std::string(kPage) + "?user=u&pass",
       std::nullopt,
       false,
       {debug("ManualLogin: unhandled path on client UI: /clientui/manlogin.html")}},
      {"item names count exactly",
       std::string(kPage) + "?User=u&pass=p",
       std::nullopt,
       false,
       {debug("ManualLogin: unhandled path on client UI: /clientui/manlogin.html")}},
      {"the index", "https://app.quorvantis.localhost/", std::nullopt, true, {info(landed)}},
      {"the index under clientui",
       "https://app.quorvantis.localhost/clientui/Index.html",
       std::nullopt,
       true,
       {info(landed)}},
      {"host in other letter case",
       "https://WWW.quorvantis.localhost/clientui/manlogin.html?user=u&pass=p",
       std::nullopt,
       false,
       {debug("ManualLogin: navigated to WWW.quorvantis.localhost — passing through")}},
      {"another host",
       "https://manlogin.evil.example/manlogin?user=u&pass=p",
       std::nullopt,
       false,
       {debug("ManualLogin: navigated to manlogin.evil.example — passing through")}},
      {"no host",
       "about:blank",
       std::nullopt,
       false,
       {debug("ManualLogin: navigated to unknown — passing through")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    transport_->enqueueUnanswered();
    onMain([&] { handler_->setState(WebFlowState::failure("before")); });
    auto kinds = watch();
    const auto before = mark();
    navigate(c.address);
    EXPECT_EQ(linesSince(before), c.lines);
    if (c.signIn) {
      ASSERT_EQ(transport_->requestCount(), 1u);
      EXPECT_EQ(path(0), "/mac/api/signIn");
      EXPECT_EQ(body(0)["Username"], c.signIn->user);
      EXPECT_EQ(body(0)["Password"], c.signIn->password);
      EXPECT_EQ(body(0)["Code"], "");
    } else {
      EXPECT_EQ(transport_->requestCount(), 0u);
    }
    if (c.resets) {
      EXPECT_EQ(*kinds, std::vector<WebFlowState::Case>{WebFlowState::Case::ready});
      EXPECT_EQ(state(), WebFlowState::ready(ManualLoginHandler::loginRequest(*settings_)));
    } else {
      EXPECT_EQ(*kinds, std::vector<WebFlowState::Case>{});  // a running sign-in shows no state of its own
      EXPECT_EQ(state(), WebFlowState::failure("before"));
    }
  }
}

TEST_F(ManualLoginHandlerTest, OutcomesOfTheSignIn) {
  struct Case {
    const char* name;
    TransportResult answer;
    std::optional<std::string> failure;  // none: success
    std::vector<LoggedLine> lines;       // after the submission's own line
  };
  const std::vector<Case> cases = {
      {"accepted",
       ok(signInAnswer(0, test::kSessionToken, true)),
       std::nullopt,
       {info("ManualLogin: sign in success")}},
      {"accepted when already signed in",
       ok(signInAnswer(1, test::kSessionToken, true)),
       std::nullopt,
       {info("ManualLogin: sign in success")}},
      {"ok without an exam",
       ok(signInAnswer(0, test::kSessionToken, false)),
       "Login-svaret fra Quorvantis-serveren var ufuldstændigt (prøve mangler). Kontakt Quorvantis.",
       {warning("ManualLogin: sign in rejected — Result 0")}},
      {"ok with a token that is no UUID",
       ok(signInAnswer(1, "{" + std::string(test::kSessionToken) + "}", true)),
       "Login-svaret fra Quorvantis-serveren var ufuldstændigt (token mangler). Kontakt Quorvantis.",
       {warning("ManualLogin: sign in rejected — Result 1")}},
      {"a wrong password",
       ok(signInAnswer(2, "", false, "Forkert brugernavn eller adgangskode\r\n")),
       "Forkert brugernavn eller adgangskode (kode 2)",
       {warning("ManualLogin: sign in rejected — Result 2")}},
      {"the client refused",
       FakeTransport::answer(401, std::string()),
       "Klienten blev afvist af Quorvantis-serveren (HTTP 401). Kontakt Quorvantis.",
       {warning("ManualLogin: sign in failed — HTTP 401")}},
      {"no connection",
       FakeTransport::failure(-1004),
       "Kunne ikke komme i forbindelse med Quorvantis-serveren (fejl -1004). Netværket eller en firewall "
       "blokerer måske forbindelsen.",
       {warning("ManualLogin: sign in failed — fake transport failure (-1004)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    transport_->enqueueAt(now() + 2, c.answer);
    auto kinds = watch();
    const auto before = mark();
    navigate(std::string(kPage) + "?user=u&pass=p");
    // Ready while the backend is asked: the web view keeps its page.
    EXPECT_EQ(state().kind(), WebFlowState::Case::ready);
    rt_->advance(2);
    settle();

    const WebFlowState end = state();
    ASSERT_NO_FATAL_FAILURE(expectOutcome(end, c.failure));
    auto expected = c.lines;
    expected.insert(expected.begin(),
                    info("ManualLogin: credentials received on /clientui/manlogin.html, signing in"));
    EXPECT_EQ(loggedSince(before), expected);
    EXPECT_EQ(*kinds, std::vector<WebFlowState::Case>{end.kind()});
  }
}

TEST_F(ManualLoginHandlerTest, NeitherUserNorPasswordNorTokenReachesTheLog) {
  create();
  transport_->enqueue(ok(signInAnswer(2, "", false)));
  navigate(std::string(kPage) + "?user=userSECRET&pass=p%20a%2Bss%25%26SECRET");
  settle();
  transport_->enqueue(FakeTransport::failure(-1001));
  navigate(std::string(kPage) + "?user=userSECRET&pass=passSECRET");
  settle();
  transport_->enqueue(ok(signInAnswer(0, test::kSessionToken, true)));
  navigate("https://app.quorvantis.localhost/x/manlogin?user=userSECRET&pass=passSECRET");
  settle();
  ASSERT_EQ(state().kind(), WebFlowState::Case::success);
  navigate("https://app.quorvantis.localhost/clientui/other?user=userSECRET&pass=passSECRET");
  navigate("https://elsewhere.example/?user=userSECRET&pass=passSECRET");
  release();

  expectNoSecretWritten("ManualLogin: sign in success", {"SECRET", "p a+ss", test::kSessionToken});
}

}  // namespace
}  // namespace qv
