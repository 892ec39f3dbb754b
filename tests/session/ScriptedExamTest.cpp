// One exam from sign-in to shutdown through the exam-state and exam-information sensors, on virtual time,
// against a backend that answers from a script.
#include <gtest/gtest.h>

#include "session/ExamExtensionSensor.h"
#include "session/ExamExtensionSnapshot.h"
#include "session/ExamStateSensor.h"
#include "session/ExamStateSnapshot.h"
#include "session/SessionTestSupport.h"
#include "session/ShutdownReason.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::FakeTransport;
using test::isoTime;

// An HTTP session whose answers a function gives, at the moment each request is made.
class ScriptedBackend final : public Transport {
 public:
  using Answer = std::function<TransportResult(const URLRequest&)>;
  explicit ScriptedBackend(Answer answer) : answer_(std::move(answer)) {}

  std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) override {
    TransportResult outcome = answer_(request);
    queue_->async([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
      completion(std::move(outcome));
    });
    return std::make_shared<DataTask>(1);
  }
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

 private:
  Answer answer_;
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("scripted.http.session");
};

// What the backend answers with; changed by the test between steps.
struct BackendState {
  std::mutex mutex;
  Date begin;
  Date end;
  Date confirmFrom;  // before this (shared clock) time the backend is overloaded
  bool reachable = true;
  std::vector<double> askedAt;  // seconds since the sign-in
};

TEST(ScriptedExamTest, SignInHoldConfirmationMovedEndSleepAndOfflineEnd) {
  test::SessionWorld w;
  const Date signIn = w.t0;
  auto backend = std::make_shared<BackendState>();
  backend->begin = signIn + 602;  // signed in ten minutes early (off the 5-second grid of the poll)
  backend->end = backend->begin + 3600;
  backend->confirmFrom = signIn + 615;

  auto session = std::make_shared<ScriptedBackend>([backend, clock = w.clock, signIn](const URLRequest&) {
    std::lock_guard lock(backend->mutex);
    const Date now = clock->now();
    backend->askedAt.push_back(now.timeIntervalSince(signIn));
    if (!backend->reachable) return FakeTransport::failure(-1009);
    if (now < backend->confirmFrom) return FakeTransport::answer(503, std::nullopt);
    const nlohmann::json exam = {{"id", 7},
                                 {"status", 1},
                                 {"code", "MAT-A"},
                                 {"description", "Matematik A"},
                                 {"timeBegin", isoTime(backend->begin)},
                                 {"timeEnd", isoTime(backend->end)},
                                 {"timeEndExt", 0},
                                 {"studentTimeExt", 0}};
    return FakeTransport::answer(
        200, nlohmann::json{{"result", 0}, {"message", ""}, {"exam", exam}, {"disableClientUpload", false}}
                 .dump());
  });
  SensorDependencies deps = w.deps();
  deps.http = std::make_shared<HTTPClient>(w.clock, session, w.token, w.logger.get(), w.outbox, w.settings);

  // The sign-in: the exam stored and confirmed, too early to count for the start.
  w.exam->update(test::makeExam(backend->begin, backend->end), test::makeStudent());
  w.exam->markVerified();
  w.setOnline(true);

  auto stateSensor = BaseSensor::make<ExamStateSensor>(
      "ExamStateSensor", SensorTiming{0, 1, std::nullopt, 1},
      SensorGate{{State::none, State::waiting, State::inProgress, State::ended}}, deps, SensorMisc{},
      w.logger.get(), &w.center);
  auto infoSensor =
      BaseSensor::make<ExamExtensionSensor>("ExamExtensionSensor", SensorTiming{0, 5, std::nullopt, 1},
                                            SensorGate{{State::waiting, State::inProgress, State::ended}},
                                            deps, SensorMisc{}, w.logger.get(), &w.center, w.outbox);
  stateSensor->start();
  infoSensor->start();

  const auto announced = [&] {
    std::vector<State> out;
    for (const auto& post : w.recorder.posts()) {
      if (const auto* record = std::any_cast<ExamStateSnapshot>(&post.object))
        out.push_back(record->examState);
    }
    return out;
  };
  const auto askedBetween = [&](double from, double to) {
    std::lock_guard lock(backend->mutex);
    std::vector<double> out;
    for (double at : backend->askedAt) {
      if (at >= from && at <= to) out.push_back(at);
    }
    return out;
  };

  // Waiting: announced at once; the exam information is asked at the random spacing.
  w.rt->advance(601);
  EXPECT_EQ(announced(), (std::vector{State::waiting}));
  const auto beforeStart = askedBetween(0, 601);
  EXPECT_GE(beforeStart.size(), 10u);
  EXPECT_LE(beforeStart.size(), 21u);

  // The start passes and the hold begins; while the confirmation is awaited every 5-second tick asks.
  w.rt->advance(1);
  EXPECT_EQ(
      w.logCount("Prøvetiden skal bekræftes af serveren (GetExamInformation), før indsamlingen starter"), 1);
  w.rt->advance(12);
  EXPECT_EQ(announced(), (std::vector{State::waiting})) << "no start before collecting may begin";
  w.rt->advance(2);
  EXPECT_EQ(askedBetween(602, 616), (std::vector<double>{605, 610, 615}));
  EXPECT_EQ(announced(), (std::vector{State::waiting, State::inProgress}));
  EXPECT_EQ(w.logCount("Prøvetiden er bekræftet af serveren efter 13 sek."), 1);
  EXPECT_EQ(w.logCount("⏰ exam started"), 1);

  // The backend moves the end ten minutes later; the next answer announces it.
  w.rt->advance(1000 - 616);
  {
    std::lock_guard lock(backend->mutex);
    backend->end = backend->end + 600;
  }
  w.rt->advance(65);
  auto names = w.recorder.names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[2], "ExamTimeDidChange");
  EXPECT_EQ(names[3], "ExamWindowDidChange");
  const auto changed = w.recorder.posts();
  const auto* change = std::any_cast<ExamExtensionSnapshot>(&changed[2].object);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->examExtension, ExamContext::ExtensionType::exam);
  EXPECT_EQ(change->updated.calculatedEnd, backend->end);
  EXPECT_EQ(w.exam->calculatedEnd(), backend->end);

  // Offline, the lid closes for ten minutes across the new end.
  w.rt->advance(backend->end.timeIntervalSince(signIn) - 300 - 1065);
  w.setOnline(false);
  {
    std::lock_guard lock(backend->mutex);
    backend->reachable = false;
  }
  w.rt->sleepSystem(600);
  w.rt->advance(1);  // the next run sees the stand-still
  EXPECT_EQ(w.logCount("T 🔴 Klienten har stået stille i 601 sek. (dvale eller låg lukket). Prøvetiden skal "
                       "bekræftes igen"),
            1);
  ASSERT_TRUE(w.exam->secondsSinceWake().has_value());
  EXPECT_EQ(w.exam->snapshot().state(), State::ended);
  w.rt->advance(14);
  EXPECT_EQ(announced().size(), 2u) << "the end waits 15 seconds after the wake";
  const double wokeAt = w.clock->now().timeIntervalSince(signIn) - 14;
  EXPECT_GE(askedBetween(wokeAt, wokeAt + 14).size(), 2u) << "a confirmation is sought at every tick";

  w.rt->advance(1);
  EXPECT_EQ(announced(), (std::vector{State::waiting, State::inProgress, State::ended}));
  EXPECT_EQ(
      w.logCount(
          "T 🔴 Offline efter dvale: prøvetiden kan ikke bekræftes. Prøven afsluttes på de kendte tider"),
      1);
  const auto posts = w.recorder.posts();
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_EQ(posts[4].name, "ExamStateDidChange");
  EXPECT_EQ(posts[5].name, "AppInitiatedShutDown");
  EXPECT_TRUE(posts[5].onMainQueue);
  EXPECT_EQ(std::any_cast<ShutdownReason>(posts[5].object), ShutdownReason::examEnded());

  w.rt->advance(120);
  EXPECT_EQ(w.recorder.posts().size(), 6u);
  stateSensor->stop();
  infoSensor->stop();
}

}  // namespace
}  // namespace qv
