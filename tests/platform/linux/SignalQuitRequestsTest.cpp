// Real signals to the test process through the watcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/linux/SignalQuitRequests.h"
#include "runtime/Semaphore.h"
#include "support/Eventually.h"

namespace qv {
namespace {

using platform::QuitRequest;
using platform::signals::SignalQuitRequests;

constexpr double kWait = 30;  // wide: the machine is shared

std::atomic<int> gFallbackSignals{0};
void fallback(int) {
  ++gFallbackSignals;
}

struct Recorder {
  std::shared_ptr<SerialQueue> queue = SerialQueue::make("quit.requests.test");
  std::mutex mutex;
  std::deque<QuitRequest> requests;  // guarded by mutex
  std::atomic<bool> offQueue{false};
  Semaphore arrived{0};

  platform::QuitRequests::Handler handler() {
    return [this](const QuitRequest& request) {
      if (!queue->isCurrent()) offQueue = true;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      arrived.signal();
    };
  }
  std::optional<QuitRequest> next() {
    if (!arrived.wait(kWait)) return std::nullopt;
    std::lock_guard lock(mutex);
    auto request = requests.front();
    requests.pop_front();
    return request;
  }
};

// A handler of the test's own stands for whatever handled the signals before the watcher.
class SignalQuitRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = fallback;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous_[i]);
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction previous_[3];
};

TEST_F(SignalQuitRequestsTest, EachSignalArrivesOnTheQueueWithItsKindAndSender) {
  Recorder recorder;
  SignalQuitRequests watcher;
  watcher.start(recorder.queue, recorder.handler());
  const int before = gFallbackSignals.load();
  struct Case {
    int signal;
    QuitRequest::Kind kind;
    const char* name;
  };
  for (const auto& c : {Case{SIGTERM, QuitRequest::Kind::terminate, "SIGTERM"},
                        Case{SIGHUP, QuitRequest::Kind::hangUp, "SIGHUP"},
                        Case{SIGINT, QuitRequest::Kind::interrupt, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    const auto request = recorder.next();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->kind, c.kind);
    EXPECT_EQ(request->name, c.name);
    EXPECT_EQ(request->senderPid, getpid());
    EXPECT_FALSE(request->senderName.empty());
  }
  EXPECT_FALSE(recorder.offQueue.load());
  EXPECT_EQ(gFallbackSignals.load(), before);  // the process was not ended or told otherwise
  watcher.cancel();
}

TEST_F(SignalQuitRequestsTest, AfterCancelTheEarlierHandlingIsBackAndNoRequestArrives) {
  Recorder recorder;
  {
    SignalQuitRequests watcher;
    watcher.start(recorder.queue, recorder.handler());
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(recorder.next().has_value());
    watcher.cancel();
    const int before = gFallbackSignals.load();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(test::eventually([&] { return gFallbackSignals.load() == before + 1; }, kWait));
  }
  EXPECT_FALSE(recorder.arrived.wait(0.2));

  // The next watcher starts afresh: nothing from before it is handed over.
  Recorder second;
  SignalQuitRequests again;
  again.start(second.queue, second.handler());
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  const auto request = second.next();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->kind, QuitRequest::Kind::hangUp);
  EXPECT_FALSE(second.arrived.wait(0.2));
}

// At log-out the hang-up follows the terminate: once the process is ending it must not kill it.
TEST_F(SignalQuitRequestsTest, AfterTheCancelForExitLateSignalsAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
        Recorder recorder;
        SignalQuitRequests watcher;
        watcher.start(recorder.queue, recorder.handler());
        watcher.cancelForExit();
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::kill(::getpid(), signal);
        std::_Exit(recorder.arrived.wait(0.2) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalQuitRequestsTest, TheHandlerMayCancelItsOwnWatcher) {
  Recorder recorder;
  SignalQuitRequests watcher;
  std::atomic<int> calls{0};
  Semaphore done(0);
  watcher.start(recorder.queue, [&](const QuitRequest&) {
    ++calls;
    watcher.cancel();
    done.signal();
  });
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(done.wait(kWait));
  const int before = gFallbackSignals.load();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(test::eventually([&] { return gFallbackSignals.load() == before + 1; }, kWait));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace qv
