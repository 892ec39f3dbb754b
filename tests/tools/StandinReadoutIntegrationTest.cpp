// The stand-in's demo features: the readout of each request (never a secret), the summary per endpoint,
// the exam placed relative to the sign-in and the self-submitting login form.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/Subprocess.h"
#include "runtime/UniqueFd.h"
#include "support/StandinBackend.h"

extern char** environ;

namespace qv {
namespace {

using nlohmann::json;
using test::StandinBackend;

using Fetched = test::RawResponse;

// One plain request to 127.0.0.1:`port`, with an optional Host header naming another site.
Fetched fetch(const std::filesystem::path& caFile, int port, const std::string& pathAndQuery,
              const std::string& method = "GET", const std::string& body = "",
              const std::vector<std::string>& headers = {}) {
  return test::rawRequest("https://127.0.0.1:" + std::to_string(port) + pathAndQuery, caFile, method, body,
                          headers);
}

std::time_t parseIso(const std::string& text) {
  std::tm tm{};
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return 0;
  return timegm(&tm);
}

std::string lineWith(const std::string& output, const std::string& part) {
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find(part) != std::string::npos) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// A stand-in of its own with --readout, its standard output in a pipe; it uses the certificate that the
// test support made for a (stopped) stand-in of the usual kind.
class StandinReadoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    certificates_ = StandinBackend::start(&why);
    if (!certificates_) GTEST_SKIP() << why;
    certificates_->stop();
    const auto dir = certificates_->caFile().parent_path();
    const auto exe = StandinBackend::executable();
    ASSERT_TRUE(exe);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const std::vector<std::string> args = {
        exe->string(), "--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string(),
        "--readout"};
    auto started = Subprocess::start(
        {args, ProgramLookup::exactPath, {{0, 0}, {1, writeEnd.get()}, {2, 2}}, std::nullopt});
    writeEnd.reset();
    ASSERT_TRUE(started) << started.error();
    process_ = std::move(started.value());
    out_ = ::fdopen(readEnd.get(), "r");
    ASSERT_TRUE(out_);
    (void)readEnd.release();  // the stream owns it now
    char line[256] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, out_));
    ASSERT_EQ(std::sscanf(line, "listening %d", &port_), 1) << line;
  }

  void TearDown() override {
    if (process_.valid() && out_) stop();
    if (out_) std::fclose(out_);
  }

  // SIGTERM, then everything it printed after "listening"; `status` gets its exit status.
  std::string stop(int* status = nullptr) {
    (void)process_.signal(SIGTERM);
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, out_)) > 0) text.append(chunk, n);
    const auto ended = process_.wait(60);
    if (status) *status = ended && !ended->signalled ? ended->code : -1;
    return text;
  }

  Fetched call(const std::string& pathAndQuery, const std::string& method = "GET",
               const std::string& body = "", std::vector<std::string> headers = {}) {
    return fetch(certificates_->caFile(), port_, pathAndQuery, method, body, std::move(headers));
  }

  std::unique_ptr<StandinBackend> certificates_;
  Subprocess process_;
  int port_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(StandinReadoutTest, EachRequestGetsOneLineWithoutSecretsAndTheSummaryCountsPerEndpoint) {
  // Every secret value holds "SECRET": none of them may show.
  const std::string picture(4000, 'A');
  const std::string signIn =
      R"({"Code":"exam-SECRET","Username":"elev1","Password":"p a+ss%&SECRET","Context":"ctx"})";
  const std::string shot = R"({"Token":"tok-SECRET","ScreenNumber":1,"Data":")" + picture + R"("})";
  struct Request {
    std::string target, method, body;
    std::vector<std::string> headers;
  };
  const std::vector<Request> requests = {
      {"/mac/api/signIn", "POST", signIn, {"Authorization: Basic SECRETc2VjcmV0"}},
      {"/mac/api/addScreenShot", "POST", shot, {"Authorization: Basic SECRETc2VjcmV0"}},
      {"/mac/api/addScreenShot", "POST", shot, {}},
      // A UNILogin sign-in sends the issued UNI token as its user name.
      {"/mac/api/echo", "POST", R"({"Username":"uni-SECRET"})", {}},
      {"/mac/api/oidc/login-callback",
       "POST",
       R"({"code":"c-SECRET","sessions_state":"ss-SECRET","state":"st-SECRET"})",
       {}},
      {"/login",
       "POST",
       "username=demo.elev&password=pw-SECRET&state=s-SECRET&redirect_uri=x",
       {"Host: idp.unilogin.localhost", "Content-Type: application/x-www-form-urlencoded"}},
      {"/clientui/manlogin.html?user=u1&pass=q-SECRET", "GET", "", {"Host: app.quorvantis.localhost"}},
      {"/clientui/callback?code=cb-SECRET&state=st2-SECRET&session_state=x-SECRET",
       "GET",
       "",
       {"Host: app.quorvantis.localhost"}},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    const auto answer = call(r.target, r.method, r.body, r.headers);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
  }

  // The control call's summary counts requests and body bytes per endpoint, and not itself.
  const auto summary = call("/_control/summary");
  ASSERT_EQ(summary.status, 200);
  const json counted = json::parse(summary.body, nullptr, false);
  ASSERT_TRUE(counted.is_object()) << summary.body;
  EXPECT_EQ(counted["backend /mac/api/addScreenShot"]["count"], 2);
  EXPECT_EQ(counted["backend /mac/api/addScreenShot"]["bytesIn"], 2 * shot.size());
  EXPECT_EQ(counted["backend /mac/api/signIn"]["bytesIn"], signIn.size());
  EXPECT_GT(counted["backend /mac/api/signIn"]["bytesOut"].get<int>(), 0);
  EXPECT_EQ(counted["identityProvider /login"]["count"], 1);
  EXPECT_EQ(counted["webClient /clientui/manlogin.html"]["count"], 1);
  EXPECT_FALSE(counted.contains("backend /_control/summary"));

  int status = -1;
  const std::string output = stop(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output.find("SECRET"), std::string::npos) << output;

  struct Expected {
    std::string line;  // a part that picks the line
    std::vector<std::string> parts;
  };
  const std::vector<Expected> expected = {
      {"POST backend /mac/api/signIn 200",
       {"in=" + std::to_string(signIn.size()) + "B", "(authorized)", "Username=\"elev1\"",
        "Context=\"ctx\""}},
      {"POST backend /mac/api/addScreenShot 200", {"ScreenNumber=1", "Data=<4000 chars>"}},
      {"POST backend /mac/api/oidc/login-callback", {"in="}},
      {"POST identityProvider /login 400", {"username=\"demo.elev\"", "redirect_uri=\"x\""}},
      {"GET webClient /clientui/manlogin.html 200", {"user=\"u1\""}},
      {"GET webClient /clientui/callback 200", {}},
      {"summary: 2 " + std::to_string(2 * shot.size()) + " ", {"backend /mac/api/addScreenShot"}},
      {"summary: 8 ", {"total"}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.line);
    const std::string line = lineWith(output, e.line);
    ASSERT_FALSE(line.empty()) << output;
    for (const auto& part : e.parts) EXPECT_NE(line.find(part), std::string::npos) << line;
  }
  EXPECT_EQ(lineWith(output, "/_control/"), "") << "control calls are not read out";
  // Two requests came with an Authorization header, and only they are marked.
  std::size_t marked = 0;
  for (std::size_t at = output.find("(authorized)"); at != std::string::npos;
       at = output.find("(authorized)", at + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, 2u) << output;
}

TEST_F(StandinReadoutTest, ASignInPlacesTheExamFromNowAndTheProviderFormCanSubmitItself) {
  ASSERT_EQ(call("/_control/login", "POST",
                 R"({"signIn":"accept","examStartsAfterSeconds":60,"examSeconds":150,"autoSubmitMs":1500})")
                .status,
            200);
  const std::time_t before = std::time(nullptr);
  const auto signIn = call("/mac/api/signIn", "POST", "{}");
  const std::time_t after = std::time(nullptr);
  const json answer = json::parse(signIn.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << signIn.body;
  const std::time_t begin = parseIso(answer["exam"].value("timeBegin", ""));
  const std::time_t end = parseIso(answer["exam"].value("timeEnd", ""));
  EXPECT_GE(begin, before + 60);
  EXPECT_LE(begin, after + 60);
  EXPECT_EQ(end - begin, 150);
  // The exam information agrees with the sign-in.
  const json information =
      json::parse(call("/mac/api/getExamInformation", "POST", "{}").body, nullptr, false);
  EXPECT_EQ(information["exam"]["timeBegin"], answer["exam"]["timeBegin"]);
  EXPECT_EQ(information["exam"]["timeEnd"], answer["exam"]["timeEnd"]);

  const std::string authorize = "/authorize?redirect_uri=https%3A%2F%2Fapp.quorvantis.localhost%2Fx&state=s";
  const auto form = call(authorize, "GET", "", {"Host: idp.unilogin.localhost"});
  EXPECT_NE(form.body.find("getElementById('idpForm').submit()"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("'demo.elev'"), std::string::npos);
  EXPECT_NE(form.body.find("}, 1500)"), std::string::npos);

  // Off again: a plain form, and the exam keeps the times it has.
  ASSERT_EQ(call("/_control/login", "POST", R"({"autoSubmitMs":0,"examStartsAfterSeconds":-1})").status, 200);
  EXPECT_EQ(call(authorize, "GET", "", {"Host: idp.unilogin.localhost"}).body.find("submit()"),
            std::string::npos);
  const json again = json::parse(call("/mac/api/signIn", "POST", "{}").body, nullptr, false);
  EXPECT_EQ(again["exam"]["timeBegin"], answer["exam"]["timeBegin"]);

  // A field of the wrong type changes nothing.
  EXPECT_EQ(call("/_control/login", "POST", R"({"examSeconds":"long"})").status, 400);
}

}  // namespace
}  // namespace qv
