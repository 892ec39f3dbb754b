#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "core/api/Endpoint.h"
#include "core/api/StoredCallNames.h"
#include "core/api/URLRequest.h"

namespace qv {
namespace {

constexpr const char* kToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kStamp = "2024-05-01T10:00:00.123";
constexpr const char* kBase = "https://backend.example/mac/";

class EndpointTest : public ::testing::Test {
 protected:
  static Settings exampleSettings() {
    Settings s = Settings::testDefaults();
    s.backendBaseUrl = "https://backend.example";
    s.clientUser = "abcdefghijkl";
    s.clientPassword = "ABCDEFGHIJKL";
    return s;
  }
  const Settings settings_ = exampleSettings();
};

struct Golden {
  const char* name;
  Endpoint endpoint;
  const char* path;
  const char* method;
  std::optional<std::string> body;
};

std::vector<Golden> goldenTable() {
  const std::string version = versionNumber();
  SignIn signIn = SignIn::make("elev1", "hemmelig", OperatingSystemVersion{14, 5, 0});
  AddFrontApp browser{kToken, kStamp, eApplicationType::browser, "Firefox", "https://example.org/"};
  return {
      {"checkVersion", Endpoint::checkVersion("1.2.3"), "api/checkversion", "POST",
       R"({"Version":"1.2.3","Type":2})"},
      {"echo", Endpoint::echo("hej"), "api/echo", "POST", R"({"Text":"hej"})"},
      {"getExamInformation", Endpoint::getExamInformation({kToken, kStamp}), "api/getExamInformation", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp + R"("})"},
      {"heartbeat", Endpoint::heartbeat(kToken), "api/heartBeat", "POST",
       std::string(R"({"Token":")") + kToken + R"("})"},
      {"signIn", Endpoint::signIn(signIn), "api/signIn", "POST",
       R"({"Code":"","Username":"elev1","Password":"hemmelig","Context":{"OperatingSystem":"macOS: 14.5.0",)"
       R"("Virtualized":0,"ClientType":2,"ClientVersion":")" +
           version + R"("}})"},
      {"signOut", Endpoint::signOut(SignOut::make(kToken, eSignOutMethod::examEnded, {})), "api/signOut",
       "POST", std::string(R"({"Token":")") + kToken + R"(","Action":3,"Metadata":[]})"},
      {"addNetwork", Endpoint::addNetwork({kToken, kStamp, "en0"}), "api/addadapter", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp + R"(","Data":"en0"})"},
      {"addClipboard", Endpoint::addClipboard({kToken, kStamp, eDataFormat::text, "aGVq"}),
       "api/addClipboard", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp +
           R"(","Format":1,"Data":"aGVq"})"},
      {"addFrontApp", Endpoint::addFrontApp(browser), "api/addFrontApp", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp +
           R"(","Type":2,"Name":"Firefox","Document":"https://example.org/"})"},
      {"addProcess", Endpoint::addProcess({kToken, kStamp, "gedit"}), "api/addProcess", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp + R"(","Data":"gedit"})"},
      {"addScreenShot", Endpoint::addScreenShot({kToken, kStamp, 2, "/9j/"}), "api/addScreenShot", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp +
           R"(","ScreenNumber":2,"Data":"/9j/"})"},
      {"addNotification", Endpoint::addNotification({kToken, kStamp, "Skiftet bruger", 3}),
       "api/addnotification", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp +
           R"(","Message":"Skiftet bruger","Type":3})"},
      {"addKeystroke", Endpoint::addKeystroke({kToken, kStamp, 120, 3, 60}), "api/AddKeystroke", "POST",
       std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp +
           R"(","KeyCount":120,"PasteCount":3,"WindowSeconds":60})"},
      {"saveSessionLog", Endpoint::saveSessionLog({kToken, "linje\n", true}), "api/saveSessionLog", "POST",
       std::string(R"({"Token":")") + kToken + R"(","Data":"linje\n","Append":true})"},
      {"setOsPermissions", Endpoint::setOsPermissions({kToken, kStamp, 32768}), "api/setOsPermissions",
       "POST", std::string(R"({"Token":")") + kToken + R"(","TimeStamp":")" + kStamp + R"(","Value":32768})"},
      {"exchangeForToken", Endpoint::exchangeForToken({"c0de", "s1", "st"}), "api/oidc/login-callback",
       "POST", R"({"code":"c0de","sessions_state":"s1","state":"st"})"},
      {"logout", Endpoint::logout("idt"), "api/oidc/logout", "POST", R"({"id_token":"idt"})"},
      {"getRequirement", Endpoint::getRequirement(), "api/GetRequirement", "POST", R"({"Type":2})"},
      {"getUNILoginURL", Endpoint::getUNILoginURL(), "api/oidc/login", "GET", std::nullopt},
  };
}

TEST_F(EndpointTest, GoldenTableOfEveryCall) {
  const auto table = goldenTable();
  ASSERT_EQ(table.size(), 19u);
  const HeaderFields expectedHeaders = {
      {"Authorization", "Basic YWJjZGVmZ2hpamtsOkFCQ0RFRkdISUpLTA=="},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
  };
  for (const auto& g : table) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.endpoint.path(), g.path);
    const auto request = URLRequest::make(settings_, g.endpoint);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->url, std::string(kBase) + g.path);
    EXPECT_EQ(request->method, g.method);
    EXPECT_EQ(request->headers, expectedHeaders);
    EXPECT_EQ(request->timeout, 60.0);
    EXPECT_EQ(request->cachePolicy, URLRequest::CachePolicy::useProtocolCachePolicy);
    EXPECT_EQ(request->body, g.body);
    if (g.body) {
      // Member order is part of the golden text; the text also parses back to the same object.
      auto parsed = nlohmann::ordered_json::parse(request->body->str());
      EXPECT_EQ(parsed.dump(), *g.body);
    }
  }
}

TEST_F(EndpointTest, CredentialComesFromTheSettingsAndNotFromTheSession) {
  const auto before = URLRequest::make(settings_, Endpoint::heartbeat(kToken));
  const auto after = URLRequest::make(settings_, Endpoint::addProcess({"other", kStamp, ""}));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->headerValue("authorization"), after->headerValue("Authorization"));

  Settings s = settings_;
  s.clientUser = "zyxwvutsrqpo";
  const auto changed = URLRequest::make(s, Endpoint::heartbeat(kToken));
  EXPECT_EQ(changed->headerValue("Authorization"), "Basic " + base64Encode("zyxwvutsrqpo:ABCDEFGHIJKL"));
}

TEST_F(EndpointTest, AnAddressThatCannotBeFormedGivesNoRequest) {
  for (const char* base : {"", "not a url", "https://", "backend.example"}) {
    Settings s = settings_;
    s.backendBaseUrl = base;
    EXPECT_FALSE(URLRequest::make(s, Endpoint::getRequirement()).has_value()) << base;
  }
}

TEST_F(EndpointTest, LastPathComponentNamesTheCall) {
  const auto request = URLRequest::make(settings_, Endpoint::exchangeForToken({}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path(), "/mac/api/oidc/login-callback");
  EXPECT_EQ(request->lastPathComponent(), "login-callback");
  EXPECT_EQ(URLRequest{}.lastPathComponent(), std::nullopt);
}

TEST_F(EndpointTest, FactsBesideTheRequestAgreeWithItsBody) {
  for (const auto& g : goldenTable()) {
    SCOPED_TRACE(g.name);
    const auto request = URLRequest::make(settings_, g.endpoint);
    ASSERT_TRUE(request.has_value());
    const auto fromBody = g.body ? examWindowFactsIn(*g.body) : std::nullopt;
    EXPECT_EQ(request->facts, fromBody);
    EXPECT_EQ(request->examWindowFacts(), fromBody);
  }
  const auto screenshot = URLRequest::make(settings_, Endpoint::addScreenShot({kToken, kStamp, 1, "/9j/"}));
  ASSERT_TRUE(screenshot);
  EXPECT_EQ(screenshot->facts, (ExamWindowFacts{kToken, kStamp}));
}

TEST_F(EndpointTest, EachMonitoringCallCarriesItsStoredNameAndNoOtherCallHasOne) {
  std::vector<std::string> named;
  for (const auto& g : goldenTable()) {
    SCOPED_TRACE(g.name);
    const auto request = URLRequest::make(settings_, g.endpoint);
    ASSERT_TRUE(request.has_value());
    // The name the table states agrees with the outbox's lookup of the live address, letter case aside.
    EXPECT_EQ(g.endpoint.storedCallName(), storedCallNamed(request->lastPathComponent()));
    EXPECT_EQ(request->storedCall, g.endpoint.storedCallName());
    if (request->storedCall) named.push_back(*request->storedCall);
  }
  std::sort(named.begin(), named.end());
  std::vector<std::string> all = storedCallNames();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(named, all);
}

TEST(StoredCallNameTest, CarriedOrLookedUpFromTheAddress) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> carried;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://backend.example/mac/api/addadapter", std::nullopt, "AddAdapter"},
      {"https://backend.example/mac/api/ADDSCREENSHOT", std::nullopt, "AddScreenShot"},
      {"https://backend.example/mac/api/heartBeat", std::nullopt, std::nullopt},
      {"https://backend.example/mac/api/AddScreenShots", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      // What the request's maker knew stands; the address is not read then.
      {"https://backend.example/mac/api/heartBeat", "AddProcess", "AddProcess"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("no address"));
    URLRequest request;
    request.url = c.url;
    request.storedCall = c.carried;
    EXPECT_EQ(request.storedCallName(), c.expected);
  }
}

TEST(ExamWindowFactsTest, ReadFromTheBodyWhenNotCarried) {
  struct Case {
    const char* body;
    std::optional<ExamWindowFacts> expected;
  };
  const Case cases[] = {
      {R"({"Token":"t","TimeStamp":"2024-05-01 10:00:00","Data":"x"})",
       ExamWindowFacts{"t", "2024-05-01 10:00:00"}},
      {R"({"Data":"x","Timestamp":"s","Token":"t"})", ExamWindowFacts{"t", "s"}},
      {R"({"Token":"t"})", std::nullopt},
      {R"({"TimeStamp":"s"})", std::nullopt},
      {R"({"Token":7,"TimeStamp":"s"})", std::nullopt},
      {R"(["Token","TimeStamp"])", std::nullopt},
      {R"({"Token":"t","TimeStamp":"s")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    URLRequest request;
    request.body = c.body;
    EXPECT_EQ(request.examWindowFacts(), c.expected);
  }
  URLRequest carried;
  carried.body = R"({"Token":"t","TimeStamp":"s"})";
  carried.facts = ExamWindowFacts{"other", "stamp"};
  EXPECT_EQ(carried.examWindowFacts(), carried.facts) << "carried facts are trusted, the body is not parsed";
  EXPECT_EQ(URLRequest{}.examWindowFacts(), std::nullopt);
}

TEST(SharedBytesTest, CopiesShareTheBytesAndCompareByContent) {
  std::string text(1 << 20, 'A');
  const char* const buffer = text.data();
  const SharedBytes bytes(std::move(text));
  EXPECT_EQ(bytes.data(), buffer) << "moved in, not copied";
  URLRequest request;
  request.body = bytes;
  const URLRequest copy = request;
  EXPECT_EQ(copy.body->data(), buffer);
  EXPECT_EQ(SharedBytes("ab"), SharedBytes(std::string("ab")));
  EXPECT_FALSE(SharedBytes("ab") == SharedBytes("abc"));
  EXPECT_TRUE(SharedBytes().empty());
  EXPECT_EQ(SharedBytes(), SharedBytes(""));
  URLRequest other = request;
  other.body = std::string(1 << 20, 'A');
  EXPECT_EQ(other, request) << "equal bytes in another buffer";
  other.facts = ExamWindowFacts{"t", "s"};
  EXPECT_NE(other, request);
}

}  // namespace
}  // namespace qv
