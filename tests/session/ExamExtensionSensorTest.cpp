#include <gtest/gtest.h>

#include "session/ExamExtensionSensor.h"
#include "session/ExamExtensionSnapshot.h"
#include "session/SessionTestSupport.h"

namespace qv {
namespace {

using State = ExamContext::State;
using Type = ExamContext::ExtensionType;
using test::FakeTransport;
using test::isoTime;
using test::makeExam;
using test::SessionWorld;

// An exam-information answer; `exam` null leaves the exam out.
std::string answer(int result, const nlohmann::json& exam, bool disableOffline = false,
                   bool disableUpload = false) {
  nlohmann::json body = {{"result", result},
                         {"message", ""},
                         {"student", {{"name", "Ada Jensen"}, {"username", "ada01"}, {"classname", "3.b"}}},
                         {"disableOfflineFiles", disableOffline},
                         {"disableClientUpload", disableUpload}};
  if (!exam.is_null()) body["exam"] = exam;
  return body.dump();
}

nlohmann::json examJson(Date begin, Date end, int timeEndExt = 0, int studentTimeExt = 0) {
  return {{"id", 7},
          {"status", 1},
          {"code", "MAT-A"},
          {"description", "Matematik A"},
          {"timeBegin", isoTime(begin)},
          {"timeEnd", isoTime(end)},
          {"timeEndExt", timeEndExt},
          {"studentTimeExt", studentTimeExt}};
}

struct ExtensionWorld : SessionWorld {
  Date start;
  Date end;

  ExtensionWorld() {
    start = t0 + 600;
    end = t0 + 4200;
    exam->update(makeExam(start, end), test::makeStudent());
    exam->markVerified();
    rt->advance(1);  // a wake marked from here on comes after the confirmation
  }

  std::shared_ptr<ExamExtensionSensor> make(std::optional<SecondsRange> range = SecondsRange{30, 30},
                                            std::shared_ptr<Transport> session = nullptr) {
    SensorDependencies d = deps();
    if (session)
      d.http = std::make_shared<HTTPClient>(clock, std::move(session), token, logger.get(), outbox, settings);
    SensorMisc misc;
    misc.heartbeatRange = range;
    return BaseSensor::make<ExamExtensionSensor>(
        "ExamExtensionSensor", SensorTiming{0, 5, std::nullopt, 1},
        SensorGate{{State::waiting, State::inProgress, State::ended}}, d, misc, logger.get(), &center,
        outbox);
  }
  std::size_t asked() const { return bodies("api/getExamInformation").size(); }
};

TEST(ExamExtensionSensorTest, EachAnswerIsJudgedAndAnnouncedByWhatChanged) {
  struct Case {
    const char* name;
    int result;
    int beginShift = 0;  // seconds
    int endShift = 0;
    int timeEndExt = 0;      // minutes
    int studentTimeExt = 0;  // minutes
    bool withExam = true;
    std::string line;          // the block's line after the header, empty for none
    std::optional<Type> kind;  // "ExamTimeDidChange" and "ExamWindowDidChange" when set
    bool confirms = true;
  };
  const std::vector<Case> cases = {
      {"unchanged", 0, 0, 0, 0, 0, true, "", std::nullopt},
      {"start moved", 0, 300, 0, 0, 0, true, "🟢 exam was extended: 0.0 seconds", Type::exam},
      {"end moved", 0, 0, 900, 0, 0, true, "🟢 exam was extended: 0.0 seconds", Type::exam},
      {"exam extended", 0, 0, 0, 30, 0, true, "🟢 exam was extended: 1800.0 seconds", Type::exam},
      {"student extended", 0, 0, 0, 0, 10, true, "🟢 student was assigned 600.0 more seconds",
       Type::student},
      {"both extended", 0, 0, 0, 5, 10, true, "🟢 exam was extended: 300.0 seconds", Type::exam},
      {"result 5", 5, 0, 900, 0, 0, true,
       "🔴 GetExamInformation: Result 5, ingen prøve i svaret; tiderne er uændrede", std::nullopt, false},
      {"no exam", 0, 0, 0, 0, 0, false,
       "🔴 GetExamInformation: Result 0, ingen prøve i svaret; tiderne er uændrede", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionWorld w;
    // Awake after a sleep: only an answer with an exam confirms the times.
    w.exam->markWake();
    const auto exam =
        c.withExam ? examJson(w.start + c.beginShift, w.end + c.endShift, c.timeEndExt, c.studentTimeExt)
                   : nlohmann::json();
    w.transport->enqueue(FakeTransport::answer(200, answer(c.result, exam, true, true)));
    const auto before = w.exam->snapshot();
    auto sensor = w.make();
    sensor->start();
    w.rt->advance(0);
    ASSERT_EQ(w.asked(), 1u);
    const auto body = w.bodies("api/getExamInformation")[0];
    EXPECT_EQ(body.value("Token", ""), test::kSessionToken);

    EXPECT_EQ(w.exam->isAwaitingPostWakeConfirmation(), !c.confirms);
    EXPECT_EQ(w.outbox->offlineFilesDisabled.load(), c.confirms);
    EXPECT_EQ(w.outbox->uploadDisabled.load(), c.confirms);
    EXPECT_EQ(w.logCount("🟢 DisableClientUpload ændret til true"), c.confirms ? 1 : 0);
    if (!c.confirms) {
      EXPECT_TRUE(w.exam->snapshot() == before);
    }

    const auto posts = w.recorder.posts();
    if (c.kind) {
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts[0].name, "ExamTimeDidChange");
      EXPECT_EQ(posts[1].name, "ExamWindowDidChange");
      const auto* change = std::any_cast<ExamExtensionSnapshot>(&posts[0].object);
      ASSERT_NE(change, nullptr);
      EXPECT_EQ(change->examExtension, *c.kind);
      EXPECT_TRUE(change->current == before);
      EXPECT_TRUE(change->updated == w.exam->snapshot());
      EXPECT_FALSE(posts[1].object.has_value());
    } else {
      EXPECT_TRUE(posts.empty());
    }
    if (!c.line.empty()) {
      EXPECT_EQ(w.logCount("T\t" + c.line), 1);
    } else {
      EXPECT_EQ(w.logCount("exam was extended"), 0);
      EXPECT_EQ(w.logCount("no change to exam"), 0);
    }
    sensor->stop();
  }
}

TEST(ExamExtensionSensorTest, AsksAtTheRandomSpacingAndAtEveryTickWhileAConfirmationIsAwaited) {
  ExtensionWorld w;
  auto sensor = w.make(SecondsRange{40, 40});
  sensor->start();
  w.rt->advance(0);
  EXPECT_EQ(w.asked(), 1u);
  w.rt->advance(35);
  EXPECT_EQ(w.asked(), 1u);
  w.rt->advance(30);
  EXPECT_EQ(w.asked(), 2u);

  // A wake withdraws the confirmation: every tick asks until an answer with an exam arrives.
  w.transport->enqueue(FakeTransport::answer(503, std::nullopt));
  w.transport->enqueue(FakeTransport::answer(200, answer(3, nullptr)));
  w.transport->enqueue(FakeTransport::answer(200, answer(0, examJson(w.start, w.end))));
  w.exam->markWake();
  w.rt->advance(5);
  w.rt->advance(5);
  w.rt->advance(5);
  EXPECT_EQ(w.asked(), 5u);
  EXPECT_FALSE(w.exam->isWaitingForConfirmation());
  w.rt->advance(25);
  EXPECT_EQ(w.asked(), 5u);
  sensor->stop();
}

TEST(ExamExtensionSensorTest, AfterTheEndItAsksOnlyWhileAPostWakeConfirmationIsPending) {
  ExtensionWorld w;
  auto sensor = w.make();
  sensor->start();
  w.rt->advance(4200 + 30);  // past the end
  const auto atEnd = w.asked();
  w.rt->advance(300);
  EXPECT_EQ(w.asked(), atEnd);

  w.transport->enqueue(FakeTransport::failure(-1009));
  w.transport->enqueue(FakeTransport::failure(-1009));
  w.exam->markWake();
  w.rt->advance(10);
  EXPECT_EQ(w.asked(), atEnd + 2);
  sensor->stop();
}

TEST(ExamExtensionSensorTest, ASecondTickWhileARequestIsUnderWaySendsNothing) {
  ExtensionWorld w;
  auto held = std::make_shared<test::HeldTransport>();
  auto sensor = w.make(SecondsRange{30, 30}, held);
  w.exam->markWake();  // asks at every tick
  sensor->start();
  w.rt->advance(60);
  EXPECT_EQ(held->started(), 1u);
  ASSERT_TRUE(held->answerNext(FakeTransport::answer(503, std::nullopt)));
  w.rt->runUntilIdle();
  w.rt->advance(5);
  EXPECT_EQ(held->started(), 2u);
  sensor->stop();
}

TEST(ExamExtensionSensorTest, RealsPrintInTheirShortestFormWithADecimal) {
  EXPECT_EQ(ExamExtensionSensor::realText(600), "600.0");
  EXPECT_EQ(ExamExtensionSensor::realText(0), "0.0");
  EXPECT_EQ(ExamExtensionSensor::realText(90.5), "90.5");
  EXPECT_EQ(ExamExtensionSensor::realText(-60), "-60.0");
}

}  // namespace
}  // namespace qv
