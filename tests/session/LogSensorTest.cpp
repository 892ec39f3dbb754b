#include <gtest/gtest.h>

#include "core/Utf8.h"
#include "session/LogSensor.h"
#include "session/SessionTestSupport.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::FakeTransport;
using test::SessionWorld;

struct LogWorld : SessionWorld {
  LogWorld() { logger->setUploadEnabled(true); }

  std::shared_ptr<LogSensor> make() {
    return BaseSensor::make<LogSensor>(
        "LogSensor", SensorTiming{0, 300, std::nullopt, 1},
        SensorGate{{State::none, State::waiting, State::inProgress, State::ended}}, deps(), SensorMisc{},
        logger.get(), outbox);
  }

  // The "Data" of every log upload so far.
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& body : bodies("api/saveSessionLog")) {
      EXPECT_EQ(body.value("Token", ""), test::kSessionToken);
      EXPECT_EQ(body.value("Append", false), true);
      out.push_back(body.value("Data", ""));
    }
    return out;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LogSensorTest, HeldTextGoesOutWithTheNextTextOnlyAfterARetryableFailure) {
  struct Case {
    const char* name;
    TransportResult first;
    bool resent;  // the first text is sent again with the next run's text
  };
  const std::vector<Case> cases = {
      {"service unavailable", FakeTransport::answer(503, std::nullopt), true},
      {"no connection", FakeTransport::failure(-1009), true},
      {"bad request", FakeTransport::answer(400, std::nullopt), false},
      {"accepted", FakeTransport::answer(200, R"({"result":0})"), false},
      {"any result counts as delivered", FakeTransport::answer(200, "{}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWorld w;
    auto sensor = w.make();
    w.logger->write("alpha line");
    w.transport->enqueue(c.first);
    sensor->start();
    w.rt->advance(0);
    ASSERT_EQ(w.uploads().size(), 1u);
    const std::string first = w.uploads()[0];
    EXPECT_TRUE(contains(first, "alpha line"));

    w.logger->write("beta line");
    w.rt->advance(300);
    const auto sent = w.uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(contains(sent[1], "beta line"));
    if (c.resent) {
      EXPECT_EQ(sent[1].rfind(first, 0), 0u) << "the held text comes first, in the same body";
    } else {
      EXPECT_FALSE(contains(sent[1], "alpha line"));
    }
    // The sensor itself writes nothing; a failure leaves only the HTTP client's one warning.
    EXPECT_EQ(w.logCount("LogSensor"), 0);
    sensor->stop();
  }
}

TEST(LogSensorTest, KeepsTheLastCharactersAndNeverCutsInsideOne) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"abcdef", 3, "def"}, {"abc", 3, "abc"}, {"ab", 5, "ab"},    {"abc", 0, ""},   {"", 4, ""},
      {"xæø", 2, "æø"},     {"aæ€😀", 1, "😀"},  {"aæ€😀", 3, "æ€😀"}, {"😀😀😀", 2, "😀😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.count));
    std::string text = c.text;
    LogSensor::keepLastCharacters(text, c.count);
    EXPECT_EQ(text, c.kept);
  }
}

TEST(LogSensorTest, TextThatGrewPastTheLimitWhileUploadsWereOffIsCutToItsLastFiveMillionCharacters) {
  LogWorld w;
  auto sensor = w.make();
  // Four characters of one, two, three and four bytes; 1,500,000 of them make 6,000,000 characters.
  const std::string unit = "aæ€😀";
  std::string big;
  big.reserve(unit.size() * 1'500'000);
  for (int i = 0; i < 1'500'000; ++i) big += unit;
  w.logger->write(big);
  w.outbox->uploadDisabled = true;
  sensor->start();
  w.rt->advance(0);
  EXPECT_TRUE(w.uploads().empty());

  w.outbox->uploadDisabled = false;
  w.rt->advance(300);
  const auto sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& data = sent[0];
  EXPECT_TRUE(utf8::isValid(data));
  // The line ends with a line break, so the last 5,000,000 characters are the last 4,999,999 of the text
  // (3 characters of a unit, then 1,249,999 whole units) and the break.
  std::string expected = "æ€😀";
  expected.reserve(big.size());
  for (int i = 0; i < 1'249'999; ++i) expected += unit;
  expected += "\n";
  EXPECT_EQ(data.size(), expected.size());
  EXPECT_TRUE(data == expected) << "the kept text differs from the last 5,000,000 characters";
  sensor->stop();
}

TEST(LogSensorTest, NothingIsUploadedWhileLogUploadIsOff) {
  LogWorld w;
  w.logger->setUploadEnabled(false);
  auto sensor = w.make();
  sensor->start();
  for (int i = 0; i < 3; ++i) {
    w.logger->write("line " + std::to_string(i));
    w.rt->advance(300);
  }
  EXPECT_TRUE(w.uploads().empty());
  sensor->stop();
}

}  // namespace
}  // namespace qv
