// The stand-in backend itself: every call answered with a decodable record, settable exam data, scripts,
// and the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/DateDecoding.h"
#include "core/api/Endpoint.h"
#include "core/api/ExamInformationResponse.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequirementResponse.h"
#include "core/api/SignInResponse.h"
#include "core/api/UNITokenResponse.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "support/StandinBackend.h"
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
    backend_->installSettings();
    session_ = CurlTransport::make();
    client_ = std::make_unique<HTTPClient>(nullptr, session_, logger_.get());
  }
  void TearDown() override { client_.reset(); }

  template <class T = MessageResponse>
  Result<T, ClientError> call(const Endpoint& endpoint) {
    return client_->sendAndWait<T>(*URLRequest::make(endpoint), std::nullopt);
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

  test::TempHome home_{"qv-standin-test"};
  test::PrivateLog logger_{home_.root() / "log"};
  std::unique_ptr<StandinBackend> backend_;
  std::shared_ptr<CurlTransport> session_;
  std::unique_ptr<HTTPClient> client_;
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

  const auto page = raw(*URLRequest::make(Endpoint::getUNILoginURL()));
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

TEST_F(StandinBackendIntegrationTest, JournalKeepsRequestsButNotControlCalls) {
  ASSERT_TRUE(call(Endpoint::echo("a")).ok());
  ASSERT_TRUE(backend_->setState({{"messageResult", 0}}));
  auto journal = backend_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["body"], R"({"Text":"a"})");
  ASSERT_TRUE(backend_->resetJournal());
  EXPECT_TRUE(backend_->journal().empty());
}

TEST_F(StandinBackendIntegrationTest, JournalKeepsTheQueryAndEveryValueOfARepeatedHeader) {
  auto request = *URLRequest::make(Endpoint::echo("q"));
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
  auto unknown = *URLRequest::make(Endpoint::echo(""));
  unknown.url = backend_->baseUrl() + "/mac/api/nothing";
  EXPECT_EQ(raw(unknown).status, 404);
  auto get = *URLRequest::make(Endpoint::heartbeat(kToken));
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

TEST(StandinBackendLifetimeTest, TheChildDiesWithACrashingTestProcess) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> env = {std::string(kProbeVariable) + "=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t probe = -1;
  const int rc = posix_spawn(&probe, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  std::string line;
  pollfd readable{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 30000) > 0) {
    char buf[32];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int child = -1;
  std::sscanf(line.c_str(), "pid %d", &child);
  const int pidfd = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;

  ::close(in[1]);  // the probe now dies abruptly
  int status = 0;
  while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  if (child <= 0) GTEST_SKIP() << "the probe could not start a stand-in: " << line;
  ASSERT_GE(pidfd, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  // A pidfd turns readable when its process has ended.
  pollfd ended{pidfd, POLLIN, 0};
  if (::poll(&ended, 1, 10000) != 1) {
    ADD_FAILURE() << "stand-in " << child << " outlived its test process";
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

}  // namespace
}  // namespace qv
