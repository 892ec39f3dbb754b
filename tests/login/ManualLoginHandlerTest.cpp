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

class ManualLoginHandlerTest : public test::HandlerWorld<ManualLoginHandler> {
 protected:
  // The kinds of state the handler publishes from now on.
  std::shared_ptr<std::vector<WebFlowState::Case>> watch() {
    auto kinds = std::make_shared<std::vector<WebFlowState::Case>>();
    onMain(
        [&] { handler_->addObserver([kinds, h = handler_.get()] { kinds->push_back(h->state().kind()); }); });
    return kinds;
  }
};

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
    release();  // ends what the last row left waiting on its backend
    transport_ = std::make_shared<FakeTransport>();
    create();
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
    release();  // ends what the last row left waiting on its backend
    transport_ = std::make_shared<FakeTransport>();
    token_->setValue(test::kTokenBefore);
    create();
    transport_->enqueueAt(now() + 2, c.answer);
    auto kinds = watch();
    const auto before = mark();
    navigate(std::string(kPage) + "?user=u&pass=p");
    // Ready while the backend is asked: the web view keeps its page.
    EXPECT_EQ(state().kind(), WebFlowState::Case::ready);
    rt_->advance(2);
    settle();

    const WebFlowState end = state();
    if (c.failure) {
      ASSERT_EQ(end.kind(), WebFlowState::Case::failure);
      EXPECT_EQ(*end.failureText(), *c.failure);
      EXPECT_EQ(token_->value(), test::kTokenBefore);  // a refusal leaves the session token alone
    } else {
      ASSERT_EQ(end.kind(), WebFlowState::Case::success);
      EXPECT_EQ(token_->value(), test::kSessionToken);
    }
    auto expected = c.lines;
    expected.insert(expected.begin(),
                    info("ManualLogin: credentials received on /clientui/manlogin.html, signing in"));
    EXPECT_EQ(loggedSince(before), expected);
    EXPECT_EQ(*kinds, std::vector<WebFlowState::Case>{end.kind()});
  }
}

TEST_F(ManualLoginHandlerTest, OneSignInAtATime) {
  create();
  const std::string submission = std::string(kPage) + "?user=u&pass=p";
  transport_->enqueueAt(now() + 5, ok(signInAnswer(0, test::kSessionToken, true)));
  navigate(submission);
  navigate(submission);  // submitted twice while the first runs
  EXPECT_EQ(transport_->requestCount(), 1u);
  EXPECT_EQ(loggedSince(1),
            std::vector<LoggedLine>{
                info("ManualLogin: credentials received on /clientui/manlogin.html — sign-in under way, "
                     "ignored")});

  // The student switches method meanwhile: the answer still decides this handler's state.
  reset();
  rt_->advance(5);
  settle();
  EXPECT_EQ(state().kind(), WebFlowState::Case::success);

  const auto before = mark();
  navigate(submission);
  settle();
  EXPECT_EQ(transport_->requestCount(), 1u);
  EXPECT_EQ(state().kind(), WebFlowState::Case::success);
  EXPECT_EQ(loggedSince(before),
            std::vector<LoggedLine>{
                info("ManualLogin: credentials received on /clientui/manlogin.html — already signed "
                     "in, ignored")});
}

TEST_F(ManualLoginHandlerTest, AFailedSignInMayBeTriedAgain) {
  create();
  transport_->enqueue(ok(signInAnswer(2, "", false)));
  navigate(std::string(kPage) + "?user=u&pass=wrong");
  settle();
  EXPECT_EQ(state().kind(), WebFlowState::Case::failure);
  transport_->enqueue(ok(signInAnswer(0, test::kSessionToken, true)));
  navigate(std::string(kPage) + "?user=u&pass=right");
  settle();
  EXPECT_EQ(transport_->requestCount(), 2u);
  EXPECT_EQ(body(1)["Password"], "right");
  EXPECT_EQ(state().kind(), WebFlowState::Case::success);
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

  const std::string logged = log_.text();
  ASSERT_NE(logged.find("ManualLogin: sign in success"), std::string::npos);
  for (const std::string secret : {"SECRET", "p a+ss", test::kSessionToken}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(logged.find(secret), std::string::npos);
    for (const auto& line : lines()) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace qv
