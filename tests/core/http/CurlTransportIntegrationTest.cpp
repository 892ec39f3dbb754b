// The real libcurl session against the stand-in backend over HTTPS on 127.0.0.1.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/api/MessageResponse.h"
#include "core/api/SignInResponse.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "runtime/Clock.h"
#include "support/FakeOutboxSink.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::StandinBackend;

constexpr const char* kToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class CurlTransportIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    backend_ = StandinBackend::start(&why).release();
    if (!backend_) skipReason_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  void SetUp() override {
    if (!backend_) GTEST_SKIP() << *skipReason_;
    ASSERT_TRUE(backend_->reset());
    useBackend(*backend_);
  }
  void TearDown() override { client_.reset(); }

  void useBackend(const StandinBackend& backend) { useBaseUrl(backend.baseUrl(), backend.caFile()); }
  void useBaseUrl(const std::string& base, const fs::path& caFile) {
    settings_ = Settings::testDefaults();
    settings_.backendBaseUrl = base;
    settings_.caFile = caFile;
    caFile_ = caFile;
    client_ = std::make_unique<HTTPClient>(nullptr, trusting(), token_, logger_.get(), HTTPClient::noOutbox);
  }
  // A session trusting the backend's test authority.
  std::shared_ptr<CurlTransport> trusting() const { return CurlTransport::make(curl_, {.caFile = caFile_}); }

  template <class T = MessageResponse>
  Result<T, ClientError> call(const Endpoint& endpoint, double timeout = 60) {
    auto request = URLRequest::make(settings_, endpoint);
    EXPECT_TRUE(request.has_value());
    request->timeout = timeout;
    return client_->sendAndWait<T>(*request, std::nullopt);
  }

  static int urlErrorCode(const ClientError& error) {
    const auto* e = std::get_if<URLError>(&error);
    return e ? e->code : 0;
  }
  static int httpStatus(const ClientError& error) {
    const auto* e = std::get_if<HTTPStatusError>(&error);
    return e ? e->status : 0;
  }

  static StandinBackend* backend_;
  static std::string* skipReason_;
  test::TempHome home_{"qv-curl"};
  test::PrivateLog logger_{home_.root() / "log"};
  std::shared_ptr<Token> token_ = test::makeToken(kToken);
  std::shared_ptr<CurlRuntime> curl_ = CurlRuntime::make();
  std::unique_ptr<HTTPClient> client_;
  fs::path caFile_;                               // the trust anchors of the backend in use
  Settings settings_ = Settings::testDefaults();  // of the backend in use
};

StandinBackend* CurlTransportIntegrationTest::backend_ = nullptr;
std::string* CurlTransportIntegrationTest::skipReason_ = nullptr;

TEST_F(CurlTransportIntegrationTest, SignInAnswerIsDecodedAndEveryCallCarriesTheHeaders) {
  ASSERT_TRUE(
      backend_->setState({{"exam", {{"timeEndExt", 15}, {"studentTimeExt", 5}}}, {"signInResult", 1}}));
  auto signIn = call<SignInResponse>(Endpoint::signIn(SignIn::make("elev1", "pw")));
  ASSERT_TRUE(signIn.ok()) << errorDescription(signIn.error());
  EXPECT_EQ(signIn.value().resultCode, 1);
  EXPECT_TRUE(signIn.value().hasExam);
  EXPECT_EQ(signIn.value().exam.timeEndExt, 15);
  EXPECT_EQ(signIn.value().exam.studentTimeExt, 5);
  EXPECT_EQ(signIn.value().token, kToken);

  ASSERT_TRUE(call(Endpoint::heartbeat(kToken)).ok());
  ASSERT_TRUE(call(Endpoint::addKeystroke({kToken, "2024-05-01T10:00:00.000", 3, 1, 15})).ok());
  auto login = URLRequest::make(settings_, Endpoint::getUNILoginURL());
  auto page = client_->sendAndWait<MessageResponse>(*login, std::nullopt);  // an HTML page: not decodable
  EXPECT_TRUE(!page.ok() && std::holds_alternative<DecodingError>(page.error()));

  const auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> calls = {{"POST", "/mac/api/signIn"},
                                                                  {"POST", "/mac/api/heartBeat"},
                                                                  {"POST", "/mac/api/AddKeystroke"},
                                                                  {"GET", "/mac/api/oidc/login"}};
  const auto expectedAuth = URLRequest::make(settings_, Endpoint::echo(""))->headerValue("Authorization");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].second);
    const auto& entry = journal[i];
    EXPECT_EQ(entry["method"], calls[i].first);
    EXPECT_EQ(entry["path"], calls[i].second);
    EXPECT_EQ(entry["headers"].value("Authorization", ""), expectedAuth);
    EXPECT_EQ(entry["headers"].value("Content-Type", ""), "application/json");
    EXPECT_EQ(entry["headers"].value("Accept", ""), "application/json");
    EXPECT_FALSE(entry["headers"].contains("Expect"));
  }
  const auto body = nlohmann::json::parse(journal[2]["body"].get<std::string>());
  EXPECT_EQ(body["KeyCount"], 3);
  EXPECT_EQ(journal[3]["body"], "");
}

TEST_F(CurlTransportIntegrationTest, StatusAnswersAndBrokenBodies) {
  struct Case {
    const char* name;
    nlohmann::json script;
    int status;     // expected HTTPStatusError status, 0: another failure
    int urlError;   // expected URLError code, 0: none
    bool decoding;  // expected a decoding error
  };
  const std::vector<Case> cases = {
      {"204", {{"status", 204}, {"action", "empty"}}, 204, 0, false},
      {"503", {{"status", 503}}, 503, 0, false},
      {"200 empty", {{"action", "empty"}}, 200, 0, false},
      {"200 undecodable", {{"action", "garbage"}}, 0, 0, true},
      {"dropped", {{"action", "drop"}}, 0, URLError::networkConnectionLost, false},
      {"redirect elsewhere",
       {{"status", 302}, {"headers", {{"Location", "https://backend.example/mac/api/echo"}}}},
       302,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_->resetJournal());
    auto script = c.script;
    script["path"] = "/mac/api/heartBeat";
    ASSERT_TRUE(backend_->script(script));
    auto r = call(Endpoint::heartbeat(kToken));
    ASSERT_FALSE(r.ok());
    if (c.status) {
      EXPECT_EQ(httpStatus(r.error()), c.status) << errorDescription(r.error());
    }
    if (c.urlError) {
      EXPECT_EQ(urlErrorCode(r.error()), c.urlError) << errorDescription(r.error());
    }
    if (c.decoding) {
      EXPECT_TRUE(std::holds_alternative<DecodingError>(r.error()));
    }
    EXPECT_EQ(backend_->journal().size(), 1u);  // a redirect to another origin is not followed
  }
  // The script was for one call only.
  EXPECT_TRUE(call(Endpoint::heartbeat(kToken)).ok());

  // Every failure above was logged, the credential never.
  const std::string log = logger_.text();
  const auto auth = URLRequest::make(settings_, Endpoint::echo(""))->headerValue("Authorization");
  ASSERT_TRUE(auth && auth->rfind("Basic ", 0) == 0);
  EXPECT_NE(log.find("heartBeat HTTP 503"), std::string::npos) << log;
  EXPECT_NE(log.find("heartBeat transport: -1005"), std::string::npos) << log;
  EXPECT_EQ(log.find(auth->substr(6)), std::string::npos);
  EXPECT_EQ(log.find(settings_.clientPassword), std::string::npos);
  EXPECT_EQ(log.find("Authorization"), std::string::npos);
}

// Real time against a real peer. Setting up a TLS connection to the stand-in can take seconds on a
// loaded machine under a sanitizer, and it counts against a request's idle time-out; so each of these
// tests first opens the connection with a call of its own (libcurl keeps it for the next request) and
// keeps several seconds between every limit and what the peer does.
TEST_F(CurlTransportIntegrationTest, AnAnswerLaterThanTheTimeOutFailsWithTimedOut) {
  ASSERT_TRUE(backend_->script({{"path", "/mac/api/heartBeat"}, {"delayMs", 20000}}));
  auto opened = call(Endpoint::echo(""));
  ASSERT_TRUE(opened.ok()) << errorDescription(opened.error());
  auto r = call(Endpoint::heartbeat(kToken), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(urlErrorCode(r.error()), URLError::timedOut) << errorDescription(r.error());
  const auto journal = backend_->journal();  // connected and sent; only the answer was late
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["path"], "/mac/api/heartBeat");
}

TEST_F(CurlTransportIntegrationTest, TheTimeOutIsIdleTimeNotTotalTime) {
  // About 6 seconds in all, never more than half a second without a byte: well past the 4 s idle
  // time-out, well within the total limit of 12 s.
  ASSERT_TRUE(backend_->script(
      {{"path", "/mac/api/heartBeat"}, {"action", "trickle"}, {"pieces", 12}, {"delayMs", 500}}));
  auto opened = call(Endpoint::echo(""));
  ASSERT_TRUE(opened.ok()) << errorDescription(opened.error());
  auto r = call(Endpoint::heartbeat(kToken), 4);
  ASSERT_TRUE(r.ok()) << errorDescription(r.error());
  EXPECT_EQ(r.value().result, 0);
}

TEST_F(CurlTransportIntegrationTest, AnAnswerThatNeverFinishesEndsAtTheTotalLimit) {
  // A byte every half second for 20 s: never idle for the 4 s time-out, but past the total limit of
  // three time-outs (12 s).
  ASSERT_TRUE(backend_->script(
      {{"path", "/mac/api/heartBeat"}, {"action", "trickle"}, {"pieces", 40}, {"delayMs", 500}}));
  auto opened = call(Endpoint::echo(""));
  ASSERT_TRUE(opened.ok()) << errorDescription(opened.error());
  const double begin = uptimeNow();
  auto r = call(Endpoint::heartbeat(kToken), 4);
  const double took = uptimeNow() - begin;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(urlErrorCode(r.error()), URLError::timedOut) << errorDescription(r.error());
  EXPECT_NE(std::get<URLError>(r.error()).description.find("total"), std::string::npos)
      << errorDescription(r.error());
  EXPECT_GE(took, 4 * CurlTransport::kTotalLimitFactor - 1);
  EXPECT_LT(took, 19);
}

// A one-connection TLS peer with the stand-in's server certificate that answers 200 with its header lines
// one by one, `gapMs` apart: what a slow proxy in front of the backend can do.
class SlowHeaderPeer {
 public:
  SlowHeaderPeer(const fs::path& certificates, int headerLines, int gapMs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const bool loaded =
        ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, (certificates / "server.pem").c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx_, (certificates / "server.key").c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!loaded || listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, headerLines, gapMs] { serve(headerLines, gapMs); });
  }
  ~SlowHeaderPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve(int headerLines, int gapMs) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string body = R"({"Result":0,"Message":"langsomt"})";
      std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\n"};
      for (int i = 0; i < headerLines; ++i) pieces.push_back("X-Slow-" + std::to_string(i) + ": 1\r\n");
      pieces.push_back("Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
      for (const auto& piece : pieces) {
        if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CurlTransportIntegrationTest, HeaderLinesCountAsProgress) {
  // 16 header lines half a second apart: 8 s of headers, never 4 s without a byte, within the total
  // limit of 12 s.
  SlowHeaderPeer peer(backend_->caFile().parent_path(), 16, 500);
  ASSERT_NE(peer.port(), 0);
  useBaseUrl("https://127.0.0.1:" + std::to_string(peer.port()), backend_->caFile());
  auto r = call(Endpoint::heartbeat(kToken), 4);
  ASSERT_TRUE(r.ok()) << errorDescription(r.error());
  EXPECT_EQ(r.value().message, "langsomt");
}

// Peak resident memory of this process, in bytes.
std::size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(CurlTransportIntegrationTest, AnAnswerBodyIsLimited) {
  constexpr std::uint64_t cap = CurlTransport::kMaxBodyBytes;
  struct Case {
    const char* name;
    nlohmann::json script;
    int urlError;  // 0: the body arrives (and is no JSON)
  };
  const std::vector<Case> cases = {
      {"endless chunked body", {{"action", "endless"}}, URLError::dataLengthExceedsMaximum},
      {"declared larger than the limit",
       {{"action", "large"}, {"bytes", cap + 1}},
       URLError::dataLengthExceedsMaximum},
      {"exactly the limit", {{"action", "large"}, {"bytes", cap}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_->resetJournal());
    auto script = c.script;
    script["path"] = "/mac/api/heartBeat";
    ASSERT_TRUE(backend_->script(script));
    // Stopped by the limit: a time limit would end it with timedOut instead.
    auto r = call(Endpoint::heartbeat(kToken));
    ASSERT_FALSE(r.ok());
    if (c.urlError) {
      EXPECT_EQ(urlErrorCode(r.error()), c.urlError) << errorDescription(r.error());
    } else {
      EXPECT_TRUE(std::holds_alternative<DecodingError>(r.error())) << errorDescription(r.error());
    }
    // The client stopped reading soon after the limit (what is left is in socket buffers).
    const auto journal = backend_->journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_LT(journal[0].value("sentBytes", std::uint64_t{0}), cap + 16 * 1024 * 1024);
  }
  EXPECT_LT(peakResidentBytes(), std::size_t{512} * 1024 * 1024);
}

TEST_F(CurlTransportIntegrationTest, RedirectsAreFollowedWithinTheBackendsOriginOnly) {
  const std::string base = backend_->baseUrl();
  const std::string port = std::to_string(backend_->port());
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::size_t requests;      // in the journal
    const char* secondMethod;  // of the followed request
  };
  const std::vector<Case> cases = {
      {"307 relative keeps POST and body", 307, "/mac/api/echo", 2, "POST"},
      {"308 absolute keeps POST and body", 308, base + "/mac/api/echo", 2, "POST"},
      {"303 goes on as GET", 303, "/mac/api/echo", 2, "GET"},
      {"302 after POST goes on as GET", 302, "/mac/api/echo", 2, "GET"},
      {"301 after POST goes on as GET", 301, "/mac/api/echo", 2, "GET"},
      {"another host", 307, "https://localhost:" + port + "/mac/api/echo", 1, nullptr},
      {"another port", 307, "https://127.0.0.1:" + std::to_string(closedPort()) + "/mac/api/echo", 1,
       nullptr},
      {"plain http", 307, "http://127.0.0.1:" + port + "/mac/api/echo", 1, nullptr},
      {"no address", 302, "", 1, nullptr},
  };
  const std::string answer = R"({"Result":0,"Message":"fulgt"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_->reset());
    nlohmann::json script = {{"path", "/mac/api/heartBeat"}, {"status", c.status}};
    if (!c.location.empty()) script["headers"] = {{"Location", c.location}};
    ASSERT_TRUE(backend_->script(script));
    ASSERT_TRUE(backend_->script({{"path", "/mac/api/echo"}, {"body", answer}}));
    auto r = call(Endpoint::heartbeat(kToken));
    const auto journal = backend_->journal();
    ASSERT_EQ(journal.size(), c.requests);
    if (c.secondMethod) {
      ASSERT_TRUE(r.ok()) << errorDescription(r.error());
      EXPECT_EQ(r.value().message, "fulgt");
      EXPECT_EQ(journal[1]["path"], "/mac/api/echo");
      EXPECT_EQ(journal[1]["method"], c.secondMethod);
      EXPECT_EQ(journal[1]["body"], std::string(c.secondMethod) == "POST" ? journal[0]["body"] : "");
      EXPECT_EQ(journal[1]["headers"]["Authorization"], journal[0]["headers"]["Authorization"]);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(httpStatus(r.error()), c.status) << errorDescription(r.error());
    }
  }

  SCOPED_TRACE("a chain longer than the limit");
  ASSERT_TRUE(backend_->reset());
  ASSERT_TRUE(backend_->script({{"path", "/mac/api/heartBeat"},
                                {"count", 20},
                                {"status", 307},
                                {"headers", {{"Location", "/mac/api/heartBeat"}}}}));
  auto r = call(Endpoint::heartbeat(kToken));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(httpStatus(r.error()), 307) << errorDescription(r.error());
  EXPECT_EQ(backend_->journal().size(), 1u + CurlTransport::kMaxRedirects);
}

TEST_F(CurlTransportIntegrationTest, ARequestWhoseSafetyOptionIsRefusedIsNotSent) {
  const std::vector<std::pair<const char*, int>> options = {
      {"CURLOPT_SSLVERSION", CURLOPT_SSLVERSION},
      {"CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER},
      {"CURLOPT_SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST},
      {"CURLOPT_SSL_CTX_FUNCTION", CURLOPT_SSL_CTX_FUNCTION},
      {"CURLOPT_SSL_CTX_DATA", CURLOPT_SSL_CTX_DATA},
      {"CURLOPT_CA_CACHE_TIMEOUT", CURLOPT_CA_CACHE_TIMEOUT},
      {"CURLOPT_PROTOCOLS_STR", CURLOPT_PROTOCOLS_STR},
      {"CURLOPT_REDIR_PROTOCOLS_STR", CURLOPT_REDIR_PROTOCOLS_STR},
      {"CURLOPT_FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION},
      {"CURLOPT_MAXFILESIZE_LARGE", CURLOPT_MAXFILESIZE_LARGE},
  };
  for (const auto& [name, option] : options) {
    SCOPED_TRACE(name);
    CurlTransport::Options refusing;
    refusing.caFile = backend_->caFile();
    refusing.refuseOptionForTesting = option;
    client_ = std::make_unique<HTTPClient>(nullptr, CurlTransport::make(curl_, refusing), token_,
                                           logger_.get(), HTTPClient::noOutbox);
    auto r = call(Endpoint::heartbeat(kToken));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(urlErrorCode(r.error()), URLError::unknown) << errorDescription(r.error());
    EXPECT_NE(errorDescription(r.error()).find(name), std::string::npos) << errorDescription(r.error());
  }
  EXPECT_TRUE(backend_->journal().empty());
}

TEST_F(CurlTransportIntegrationTest, ALargeUploadGoesThrough) {
  const std::string data(900'000, 'A');
  auto r = call(Endpoint::addScreenShot({kToken, "2024-05-01T10:00:00.000", 1, data}), 10);
  ASSERT_TRUE(r.ok()) << errorDescription(r.error());
  const auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(journal[0]["body"].get<std::string>())["Data"].get<std::string>().size(),
            data.size());
}

TEST_F(CurlTransportIntegrationTest, RefusedConnection) {
  useBaseUrl("https://127.0.0.1:" + std::to_string(closedPort()), backend_->caFile());
  auto r = call(Endpoint::heartbeat(kToken));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(urlErrorCode(r.error()), URLError::cannotConnectToHost);
}

TEST_F(CurlTransportIntegrationTest, CertificateFromAnUnknownAuthorityIsRefused) {
  std::string why;
  auto rogue = StandinBackend::start({.untrustedCertificate = true}, &why);
  ASSERT_NE(rogue, nullptr) << why;
  useBackend(*rogue);  // trusts only the test CA, which did not sign this certificate
  auto r = call(Endpoint::heartbeat(kToken));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(urlErrorCode(r.error()), URLError::serverCertificateUntrusted) << errorDescription(r.error());
  EXPECT_TRUE(rogue->journal().empty());
}

TEST_F(CurlTransportIntegrationTest, WithoutTheCAFileTheTestAuthorityIsNotTrusted) {
  // A server of its own: connections to the shared one may be reused by libcurl.
  std::string why;
  auto other = StandinBackend::start(&why);
  ASSERT_NE(other, nullptr) << why;
  useBackend(*other);
  client_ = std::make_unique<HTTPClient>(nullptr, CurlTransport::make(curl_, {}), token_, logger_.get(),
                                         HTTPClient::noOutbox);
  auto r = call(Endpoint::heartbeat(kToken));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(urlErrorCode(r.error()), URLError::serverCertificateUntrusted) << errorDescription(r.error());
}

TEST_F(CurlTransportIntegrationTest, TheTrustFileIsReadOnceSoAFileSwappedLaterCannotHoldACall) {
  // A copy of the test authority's file, in place of which a FIFO nobody writes appears after the start.
  const fs::path trust = home_.root() / "trust.pem";
  fs::copy_file(backend_->caFile(), trust);
  useBaseUrl(backend_->baseUrl(), trust);
  ASSERT_TRUE(call(Endpoint::heartbeat(kToken)).ok());
  fs::remove(trust);
  ASSERT_EQ(::mkfifo(trust.c_str(), 0600), 0);
  // Each request on a connection of its own, so each sets up TLS again; the later ones on a session made
  // after the swap.
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    if (i == kCalls / 2)
      client_ =
          std::make_unique<HTTPClient>(nullptr, trusting(), token_, logger_.get(), HTTPClient::noOutbox);
    auto request = URLRequest::make(settings_, Endpoint::heartbeat(kToken));
    ASSERT_TRUE(request.has_value());
    request->headers.emplace_back("Connection", "close");
    request->timeout = 10;
    auto r = client_->sendAndWait<MessageResponse>(*request, std::nullopt);
    ASSERT_TRUE(r.ok()) << "call " << i << ": " << errorDescription(r.error());
  }
  EXPECT_EQ(backend_->journal().size(), static_cast<std::size_t>(kCalls + 1));
  // The anchors are the runtime's, not the process's: another runtime reads the file for itself, and
  // fails on the FIFO at once.
  client_ = std::make_unique<HTTPClient>(nullptr, CurlTransport::make(CurlRuntime::make(), {.caFile = trust}),
                                         token_, logger_.get(), HTTPClient::noOutbox);
  const double before = uptimeNow();
  auto r = call(Endpoint::heartbeat(kToken), 10);
  EXPECT_LT(uptimeNow() - before, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(urlErrorCode(r.error()), CurlTransport::urlErrorCode(CURLE_SSL_CACERT_BADFILE, 0))
      << errorDescription(r.error());
  EXPECT_EQ(backend_->journal().size(), static_cast<std::size_t>(kCalls + 1));
}

TEST_F(CurlTransportIntegrationTest, EachSessionTrustsItsOwnFileOnly) {
  // A second server whose certificate comes from an authority of its own.
  std::string why;
  auto other = StandinBackend::start(&why);
  ASSERT_NE(other, nullptr) << why;
  ASSERT_NE(test::readFile(other->caFile()), test::readFile(backend_->caFile()));
  struct Case {
    const StandinBackend* server;
    const StandinBackend* trusted;
    bool ok;
  };
  // The refusals first: a connection kept from an accepted call would be used again without a new check.
  for (const Case& c : {Case{other.get(), backend_, false}, Case{backend_, other.get(), false},
                        Case{backend_, backend_, true}, Case{other.get(), other.get(), true}}) {
    SCOPED_TRACE(std::string(c.server == backend_ ? "first" : "second") + " server, trusting the " +
                 (c.trusted == backend_ ? "first" : "second") + " authority");
    useBaseUrl(c.server->baseUrl(), c.trusted->caFile());
    auto r = call(Endpoint::heartbeat(kToken), 10);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(urlErrorCode(r.error()), URLError::serverCertificateUntrusted) << errorDescription(r.error());
    }
  }
}

TEST_F(CurlTransportIntegrationTest, ATrustFileThatCannotServeFailsEveryCallWithoutHoldingIt) {
  const fs::path missing = home_.root() / "missing.pem";
  const fs::path fifo = home_.root() / "trust.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path noCertificate = home_.root() / "empty.pem";
  std::ofstream(noCertificate) << "no certificate here\n";
  for (const fs::path& file : {missing, fifo, noCertificate}) {
    SCOPED_TRACE(file.filename().string());
    const double before = uptimeNow();
    CurlTransport::Options options;
    options.caFile = file;
    client_ = std::make_unique<HTTPClient>(nullptr, CurlTransport::make(curl_, options), token_,
                                           logger_.get(), HTTPClient::noOutbox);
    auto r = call(Endpoint::heartbeat(kToken), 10);
    EXPECT_LT(uptimeNow() - before, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(urlErrorCode(r.error()), CurlTransport::urlErrorCode(CURLE_SSL_CACERT_BADFILE, 0))
        << errorDescription(r.error());
  }
  EXPECT_TRUE(backend_->journal().empty());
}

TEST_F(CurlTransportIntegrationTest, AServerOfferingOnlyTls11IsRefused) {
  std::string why;
  auto old = StandinBackend::start({.tls11Only = true}, &why);
  ASSERT_NE(old, nullptr) << why;
  useBackend(*old);
  auto r = call(Endpoint::heartbeat(kToken));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(urlErrorCode(r.error()), URLError::secureConnectionFailed) << errorDescription(r.error());
  EXPECT_TRUE(old->journal().empty());
  // The server does speak TLS 1.1: the test's own control client reaches it.
  EXPECT_TRUE(old->state().is_object());
}

TEST_F(CurlTransportIntegrationTest, CompletionsRunOnTheSessionQueueAfterTheClientIsGone) {
  auto session = trusting();
  auto request = URLRequest::make(settings_, Endpoint::heartbeat(kToken));
  Semaphore done;
  bool onQueue = false;
  {
    HTTPClient client(nullptr, session, token_, logger_.get(), HTTPClient::noOutbox);
    client.send<MessageResponse>(*request, std::nullopt, [&](Result<MessageResponse, ClientError> r) {
      onQueue = session->callbackQueue()->isCurrent() && r.ok();
      done.signal();
    });
  }
  done.wait();
  EXPECT_TRUE(onQueue);
}

// The worker is stopped for good, so this runs in a child process of its own.
TEST_F(CurlTransportIntegrationTest, ShutdownCompletesUnfinishedRequestsAsCancelled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(backend_->script({{"path", "/mac/api/heartBeat"}, {"count", 5}, {"delayMs", 30000}}));
  auto inChild = [&]() -> int {
    auto session = trusting();
    auto outbox = std::make_shared<test::FakeOutboxSink>();
    HTTPClient client(nullptr, session, token_, logger_.get(), outbox);
    Semaphore done;
    std::atomic<int> cancelled{0};
    auto count = [&](TransportResult r) {
      if (r.error && r.error->code == URLError::cancelled) ++cancelled;
      done.signal();
    };
    const auto heartbeat = *URLRequest::make(settings_, Endpoint::heartbeat(kToken));
    // Running: sent, their answers held back by the stand-in.
    for (int i = 0; i < 3; ++i)
      client.sendSensorData(heartbeat, ExamWindowVerdict::admitted, std::nullopt, [] {});
    for (int i = 0; i < 100 && backend_->journal().size() < 3; ++i) done.wait(0.1);
    if (backend_->journal().size() < 3) return 10;
    session->start(heartbeat, count);  // running or still waiting for the worker
    if (!curl_->shutdown()) return 11;
    // Every completion has run by now: the held sensor data is in the outbox for later.
    if (outbox->saved().size() != 3) return 12;
    session->start(heartbeat, count);  // after the worker is gone
    for (int i = 0; i < 2; ++i) {
      if (!done.wait(10)) return 13;
    }
    return cancelled == 2 ? 0 : 14;
  };
  EXPECT_EXIT(std::_Exit(inChild()), ::testing::ExitedWithCode(0), "");
}

// A connection whose TLS set-up never returns holds the worker inside the TLS library: the end of the
// process stops waiting for it at its deadline instead of hanging for ever.
TEST_F(CurlTransportIntegrationTest, ShutdownGivesUpOnAWorkerThatDoesNotReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inChild = [&]() -> int {
    Semaphore inside, never, resumed;
    CurlTransport::Options options;
    options.caFile = backend_->caFile();
    options.duringTlsSetupForTesting = [&] {
      inside.signal();
      never.wait();
      resumed.signal();
    };
    auto curl = CurlRuntime::make();
    auto session = CurlTransport::make(curl, options);
    session->start(*URLRequest::make(settings_, Endpoint::heartbeat(kToken)), [](TransportResult) {});
    if (!inside.wait(30)) return 12;
    const double before = uptimeNow();
    if (curl->shutdown(1)) return 10;
    // The runtime goes without waiting again, and leaves the worker to the thread that still uses it.
    session.reset();
    curl.reset();
    if (uptimeNow() - before >= 10) return 11;
    never.signal();
    return resumed.wait(30) ? 0 : 13;
  };
  EXPECT_EXIT(std::_Exit(inChild()), ::testing::ExitedWithCode(0), "");
}

TEST(CurlErrorMappingTest, TransportFailuresGetThePlatformCodes) {
  EXPECT_EQ(CurlTransport::urlErrorCode(28, 0), URLError::timedOut);
  EXPECT_EQ(CurlTransport::urlErrorCode(6, 0), URLError::cannotFindHost);
  EXPECT_EQ(CurlTransport::urlErrorCode(7, 111), URLError::cannotConnectToHost);
  EXPECT_EQ(CurlTransport::urlErrorCode(7, 101), URLError::notConnectedToInternet);
  EXPECT_EQ(CurlTransport::urlErrorCode(52, 0), URLError::networkConnectionLost);
  EXPECT_EQ(CurlTransport::urlErrorCode(56, 0), URLError::networkConnectionLost);
  EXPECT_EQ(CurlTransport::urlErrorCode(35, 0), URLError::secureConnectionFailed);
  EXPECT_EQ(CurlTransport::urlErrorCode(60, 0), URLError::serverCertificateUntrusted);
  EXPECT_EQ(CurlTransport::urlErrorCode(63, 0), URLError::dataLengthExceedsMaximum);
}

}  // namespace
}  // namespace qv
