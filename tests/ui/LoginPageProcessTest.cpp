// The client's side of the login pages' process, against a test playing that process on the other end
// of the socket. Qt runs on the main queue's thread (offscreen); time is virtual.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "QtTestApplication.h"
#include "login/PageErrorText.h"
#include "runtime/SerialQueue.h"
#include "runtime/Subprocess.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/LoginPageProcess.h"

namespace qv {
namespace {

// What a page reported, one line per event.
class PageLog final : public WebPageEvents {
 public:
  explicit PageLog(const WebPage& page) : page_(page) {}
  void decidePolicy(const std::optional<std::string>& target) override {
    lines.push_back("decide " + target.value_or("-") + " at " + page_.currentUrl().value_or("-"));
  }
  void didCommit() override { lines.push_back("commit " + page_.currentUrl().value_or("-")); }
  void didFinish() override { lines.push_back("finish " + page_.currentUrl().value_or("-")); }
  void didFail(const WebPageError& error, bool provisional) override {
    lines.push_back("fail " + error.domain + " " + std::to_string(error.code) +
                    (provisional ? " early" : "") + (error.cancelled ? " cancelled" : ""));
    descriptions.push_back(error.description);
  }
  void contentProcessTerminated() override { lines.push_back("terminated"); }

  std::vector<std::string> lines;
  std::vector<std::string> descriptions;

 private:
  const WebPage& page_;
};

// The test's end of one started process.
struct FakeProcess {
  UniqueFd socket;
  wire::FrameReader reader;

  std::vector<wire::Call> calls() {
    std::vector<wire::Call> out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      EXPECT_TRUE(reader.append(std::string_view(chunk, static_cast<std::size_t>(n))));
    }
    while (auto body = reader.next()) {
      auto call = wire::decodeCall(*body);
      EXPECT_TRUE(call);
      if (call) out.push_back(call.value());
    }
    return out;
  }
  void sendRaw(const std::string& bytes) {
    ASSERT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void send(const wire::Event& event) { sendRaw(wire::encode(event)); }
  // Whether the client has let go of its end (what it sent before is skipped).
  bool closedByClient() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
};

wire::PageEvent event(wire::PageId page, wire::EventKind kind, std::optional<std::string> url) {
  wire::PageEvent e;
  e.page = page;
  e.kind = kind;
  e.currentUrl = std::move(url);
  return e;
}

class LoginPageProcessTest : public ::testing::Test {
 protected:
  LoginPageProcessTest() {
    onMain([&] {
      (void)test::qtApplication();
      window_ = std::make_unique<QWidget>();
      window_->resize(600, 640);
      process_ = LoginPageProcess::make(pageOptions());
      page_ = process_->makePage(window_.get());
      log_ = std::make_unique<PageLog>(*page_);
      page_->setEvents(log_.get());
    });
  }
  LoginPageProcess::Options pageOptions() {
    LoginPageProcess::Options options;
    options.launch = [this]() -> Result<LoginPageProcess::Child, std::string> {
      ++launches_;
      if (refuseLaunch_) return Result<LoginPageProcess::Child, std::string>::failure("refused");
      int ends[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      processes_.push_back(std::make_unique<FakeProcess>());
      processes_.back()->socket = UniqueFd(ends[1]);
      LoginPageProcess::Child child;
      child.socket = UniqueFd(ends[0]);
      if (withChild_) {
        // A real process on the other end too: it leaves when its socket reads end of file.
        auto started =
            Subprocess::start({childArgv_, ProgramLookup::searchPath, {{0, ends[1]}}, std::nullopt});
        EXPECT_TRUE(started);
        if (started) {
          childPids_.push_back(started.value().pid());
          child.process = std::move(started.value());
        }
      }
      return Result<LoginPageProcess::Child, std::string>::success(std::move(child));
    };
    options.reaper = reaper_;
    options.log = &test::quietLog();
    return options;
  }

  ~LoginPageProcessTest() override {
    onMain([&] {
      page_.reset();
      process_.reset();
      window_.reset();
    });
    rt_->runUntilIdle();
  }

  template <class F>
  auto onMain(F f) -> std::invoke_result_t<F&> {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }
  // Lets the main thread read what the process sent.
  void pump() {
    for (int i = 0; i < 3; ++i) onMain([] { QCoreApplication::processEvents(); });
    rt_->runUntilIdle();
  }
  void load(const std::string& url) {
    onMain([&] {
      URLRequest request;
      request.url = url;
      request.headers = {{"Authorization", "Basic c2VjcmV0"}};
      page_->load(request);
    });
  }
  FakeProcess& current() { return *processes_.back(); }

  test::ScopedVirtualRuntime rt_;
  std::shared_ptr<SerialQueue> reaper_ = SerialQueue::make("login pages reaper");
  std::unique_ptr<QWidget> window_;
  std::shared_ptr<LoginPageProcess> process_;
  std::unique_ptr<RemoteWebPage> page_;
  std::unique_ptr<PageLog> log_;
  std::vector<std::unique_ptr<FakeProcess>> processes_;  // touched on the main queue, read after it ran
  int launches_ = 0;
  bool refuseLaunch_ = false;
  bool withChild_ = false;
  std::vector<std::string> childArgv_ = {"cat"};
  std::vector<pid_t> childPids_;
};

TEST_F(LoginPageProcessTest, ALoadStartsTheProcessOpensThePageAndItsEventsArriveWithTheAddress) {
  EXPECT_FALSE(onMain([&] { return process_->running(); })) << "started before the first load";
  load("https://idp.test/start");
  ASSERT_EQ(launches_, 1);
  const std::vector<wire::Call> calls = current().calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto* open = std::get_if<wire::Open>(&calls[0]);
  ASSERT_TRUE(open);
  EXPECT_NE(open->hostWindow, 0u);
  const auto* loaded = std::get_if<wire::Load>(&calls[1]);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->page, open->page);
  EXPECT_EQ(loaded->url, "https://idp.test/start");
  EXPECT_EQ(loaded->headers, (HeaderFields{{"Authorization", "Basic c2VjcmV0"}}));

  const wire::PageId id = open->page;
  current().send(wire::Hello{});
  wire::PageEvent decide = event(id, wire::EventKind::decidePolicy, std::nullopt);
  decide.target = "https://idp.test/start";
  current().send(decide);
  current().send(event(id, wire::EventKind::didCommit, "https://idp.test/start"));
  current().send(event(id, wire::EventKind::didFinish, "https://idp.test/start"));
  // The sentence is the client's own, whatever the process calls the domain.
  wire::PageEvent fail = event(id, wire::EventKind::didFail, "https://idp.test/start");
  fail.domain = "Dit password er udløbet";
  fail.code = -105;
  fail.provisional = true;
  current().send(fail);
  pump();
  EXPECT_EQ(log_->lines, (std::vector<std::string>{
                             "decide https://idp.test/start at -", "commit https://idp.test/start",
                             "finish https://idp.test/start", "fail UnknownErrorDomain -105 early"}));
  ASSERT_EQ(log_->descriptions.size(), 1u);
  EXPECT_EQ(log_->descriptions[0], pageErrorText("ConnectionErrorDomain", -105));
  EXPECT_EQ(onMain([&] { return page_->currentUrl(); }), "https://idp.test/start");

  // The page's close reaches the process; the last page going lets go of the process.
  onMain([&] { page_.reset(); });
  const std::vector<wire::Call> after = current().calls();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::get<wire::Close>(after[0]).page, id);
  onMain([&] { process_.reset(); });
  EXPECT_TRUE(current().closedByClient());
}

TEST_F(LoginPageProcessTest, AProcessThatMisbehavesIsEndedAndItsPageReloadsInANewOne) {
  struct Case {
    const char* name;
    std::string bytes;  // what the process sends after its hello
    bool closes = false;
  };
  const std::vector<Case> cases = {
      {"a frame over the limit", std::string("\xff\xff\xff\x7f", 4)},
      {"an unknown message", std::string("\x01\x00\x00\x00\x2a", 5)},
      {"a page it was never given", wire::encode(event(999, wire::EventKind::didCommit, "https://evil/"))},
      {"its end", "", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->lines.clear();
    load("https://idp.test/start");
    ++round;
    ASSERT_EQ(launches_, round) << "the page did not go to a new process";
    const auto calls = current().calls();
    ASSERT_EQ(calls.size(), 2u) << "the page was not opened again";
    current().send(wire::Hello{});
    if (c.closes) {
      current().socket.reset();
    } else {
      current().sendRaw(c.bytes);
    }
    pump();
    EXPECT_EQ(log_->lines, std::vector<std::string>{"terminated"});
    EXPECT_FALSE(onMain([&] { return process_->running(); }));
    if (!c.closes) {
      EXPECT_TRUE(current().closedByClient());
    }
  }
}

// Gone for good: not running, not a zombie.
bool pageProcessReaped(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST_F(LoginPageProcessTest, EndedProcessesAreCollectedOnTheReaperQueue) {
  withChild_ = true;
  // Lost: killed at once.
  load("https://idp.test/start");
  current().send(wire::Hello{});
  current().sendRaw(wire::encode(event(999, wire::EventKind::didCommit, "https://evil/")));
  pump();
  ASSERT_EQ(childPids_.size(), 1u);
  ASSERT_TRUE(reaper_->drain(10));
  EXPECT_TRUE(pageProcessReaped(childPids_[0]));

  // Let go with its last page: it leaves on its own once its socket is closed, and is collected.
  load("https://idp.test/start");
  ASSERT_EQ(childPids_.size(), 2u);
  onMain([&] {
    page_.reset();
    process_.reset();
  });
  ASSERT_TRUE(reaper_->drain(10));
  EXPECT_TRUE(pageProcessReaped(childPids_[1]));
}

TEST_F(LoginPageProcessTest, AProcessThatStaysAfterItsSocketClosedIsAskedToEndThenKilled) {
  struct Case {
    const char* name;
    std::string script;  // $0: a file it writes when asked to end
    bool asked;
  };
  const std::vector<Case> cases = {
      {"leaves when asked", "trap 'echo asked > \"$0\"; kill $!; exit 0' TERM; sleep 60 < /dev/null & wait",
       true},
      {"does not listen", "trap '' TERM; exec sleep 60", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder;
    const auto asked = folder / "asked";
    withChild_ = true;
    childArgv_ = {"/bin/sh", "-c", c.script, asked.string()};
    load("https://idp.test/start");
    ASSERT_FALSE(childPids_.empty());
    const pid_t pid = childPids_.back();
    // Let go with the page's window; its socket is closed and it ignores that.
    onMain([&] {
      page_.reset();
      process_.reset();
    });
    EXPECT_TRUE(test::eventuallyReal([&] { return pageProcessReaped(pid); }));
    EXPECT_EQ(std::filesystem::exists(asked), c.asked);
    // A fresh process for the next case.
    onMain([&] {
      process_ = LoginPageProcess::make(pageOptions());
      page_ = process_->makePage(window_.get());
    });
  }
}

TEST_F(LoginPageProcessTest, AProcessThatDoesNotStartOrStopsAnsweringEndsWithinItsBounds) {
  // Never ready: ended 30 s after its start, not before.
  load("https://idp.test/start");
  rt_->advance(25);
  pump();
  EXPECT_TRUE(log_->lines.empty());
  rt_->advance(10);
  pump();
  EXPECT_EQ(log_->lines, std::vector<std::string>{"terminated"});

  // Ready and answering its checks, it stays; once it stops answering, it goes within 20 s.
  log_->lines.clear();
  load("https://idp.test/start");
  ASSERT_EQ(launches_, 2);
  current().send(wire::Hello{});
  pump();
  for (int i = 0; i < 12; ++i) {
    rt_->advance(5);
    pump();
    for (const wire::Call& call : current().calls()) {
      if (const auto* ping = std::get_if<wire::Ping>(&call)) current().send(wire::Pong{ping->serial});
    }
    pump();
  }
  EXPECT_TRUE(log_->lines.empty()) << "ended while it answered";
  rt_->advance(20);
  pump();
  rt_->advance(5);
  pump();
  EXPECT_EQ(log_->lines, std::vector<std::string>{"terminated"});
  EXPECT_TRUE(current().closedByClient());
}

TEST_F(LoginPageProcessTest, AProcessThatCannotStartFailsTheLoadAfterTheCall) {
  refuseLaunch_ = true;
  onMain([&] {
    URLRequest request;
    request.url = "https://idp.test/start";
    page_->load(request);
    EXPECT_TRUE(log_->lines.empty()) << "reported inside the call";
  });
  rt_->runUntilIdle();
  EXPECT_EQ(log_->lines, std::vector<std::string>{"fail InternalErrorDomain -2 early"});
  ASSERT_EQ(log_->descriptions.size(), 1u);
  EXPECT_EQ(log_->descriptions[0], pageErrorText("InternalErrorDomain", -2));
}

}  // namespace
}  // namespace qv
