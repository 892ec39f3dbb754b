#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "monitoring/FrontAppSensor.h"
#include "monitoring/MonitoringTestSupport.h"
#include "support/FakeBrowserAddressReader.h"
#include "support/FakeWorkspace.h"

namespace qv {
namespace {

using platform::BrowserAddress;
using test::app;

constexpr std::int64_t kSensorOwnPid = 4242;
const std::optional<bool> kUntouched;  // no other writer of the mask before the tick

struct Sent {
  int type;
  std::string name;
  std::string document;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// `watchable`: the workspace tells the sensor when the front changes; else the sensor reads at every
// tick. `examStartsIn`: an exam that starts that many seconds after t0 instead of one that runs.
struct FrontWorld : test::MonitorWorld {
  std::shared_ptr<test::FakeWorkspace> workspace;
  std::shared_ptr<test::FakeBrowserAddressReader> reader = std::make_shared<test::FakeBrowserAddressReader>();
  std::shared_ptr<FrontAppSensor> sensor;

  explicit FrontWorld(bool watchable = false, std::optional<double> examStartsIn = std::nullopt)
      : workspace(std::make_shared<test::FakeWorkspace>(watchable)) {
    if (examStartsIn) {
      exam->update(test::makeExam(t0 + *examStartsIn, t0 + 7200), test::makeStudent());
      exam->markVerified();
    }
    sensor =
        makeSensor<FrontAppSensor>("FrontAppSensor", SensorMisc{},
                                   FrontAppProbe::Environment{workspace, reader, &center, kSensorOwnPid});
  }
  ~FrontWorld() {
    sensor->stop();
    rt->runUntilIdle();
  }

  bool denied(PermissionRule rule) const { return (permissions->rawMask() & rule.bit()) != 0; }
  void setDenied(PermissionRule rule, bool value) { permissions->update(rule.bit(), value); }
};

TEST(FrontAppSensorTest, SendsEachNewReadingOnceAndKeepsTheBrowserBitsInStep) {
  struct Step {
    const char* name;
    std::optional<platform::RunningApplication> front;
    BrowserAddress answer;
    std::optional<Sent> sent;
    std::optional<bool> chromeDeniedBefore;  // another writer of the mask, before the tick
    bool chromeDeniedAfter;
    std::optional<bool> firefoxDeniedBefore;
    bool firefoxDeniedAfter;
  };
  const auto chrome = app(77, "google-chrome", "Google Chrome");
  const auto pageA = BrowserAddress::of("https://a.example/test");
  const std::vector<Step> steps = {
      {"first reading", chrome, pageA, Sent{2, "Google Chrome", "https://a.example/test"}, kUntouched, false,
       kUntouched, false},
      {"the same page again", chrome, pageA, std::nullopt, kUntouched, false, kUntouched, false},
      {"and again", chrome, pageA, std::nullopt, kUntouched, false, kUntouched, false},
      {"nothing in front leaves the memory alone", std::nullopt, pageA, std::nullopt, kUntouched, false,
       kUntouched, false},
      {"the client's own window too", app(kSensorOwnPid, "quorvantis", "Quorvantis"), pageA, std::nullopt,
       kUntouched, false, kUntouched, false},
      {"back to the same page: nothing", chrome, pageA, std::nullopt, kUntouched, false, kUntouched, false},
      {"an editor", app(78, "org.gnome.TextEditor", "Tekstbehandler"), pageA,
       Sent{1, "Tekstbehandler", "No document"}, kUntouched, false, kUntouched, false},
      {"the page once more after the editor", chrome, pageA,
       Sent{2, "Google Chrome", "https://a.example/test"}, kUntouched, false, kUntouched, false},
      {"refused: the bit is set, nothing is sent", chrome, BrowserAddress::denied(), std::nullopt, kUntouched,
       true, kUntouched, false},
      {"the same refusal does not write the mask again", chrome, BrowserAddress::denied(), std::nullopt,
       false, false, kUntouched, false},
      {"granted later: the bit is cleared and the page sent", chrome,
       BrowserAddress::of("https://b.example/"), Sent{2, "Google Chrome", "https://b.example/"}, true, false,
       kUntouched, false},
      {"no window: not sent, the bit cleared", chrome, BrowserAddress::of(""), std::nullopt, true, false,
       kUntouched, false},
      {"firefox: its page sent, its bit cleared", app(79, "firefox-esr", "Firefox ESR"), pageA,
       Sent{2, "Firefox ESR", "https://a.example/test"}, kUntouched, false, true, false},
      {"firefox unreadable: sent as such, its bit set", app(79, "firefox-esr", "Firefox ESR"),
       BrowserAddress::failure("no accessibility bus"), Sent{2, "Firefox ESR", "Kan ikke aflæses"},
       kUntouched, false, kUntouched, true},
      {"firefox readable again: the bit cleared", app(79, "firefox-esr", "Firefox ESR"), pageA,
       Sent{2, "Firefox ESR", "https://a.example/test"}, kUntouched, false, kUntouched, false},
      {"vivaldi with an unusable address: no mask change, not sent", app(80, "vivaldi-stable", "Vivaldi"),
       BrowserAddress::of("about:blank"), std::nullopt, true, true, true, true},
      {"vivaldi with a usable address", app(80, "vivaldi-stable", "Vivaldi"),
       BrowserAddress::of("https://v.example/"), Sent{2, "Vivaldi", "https://v.example/"}, kUntouched, true,
       kUntouched, true},
      {"a foreign program with the client's name is reported", app(81, "quorvantis", "Quorvantis"), pageA,
       Sent{1, "Quorvantis", "No document"}, kUntouched, true, kUntouched, true},
  };

  for (const bool watchable : {false, true}) {
    SCOPED_TRACE(watchable ? "told of changes" : "read at every tick");
    FrontWorld w(watchable);
    std::size_t sentSoFar = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.chromeDeniedBefore) w.setDenied(PermissionRule::chrome, *step.chromeDeniedBefore);
      if (step.firefoxDeniedBefore) w.setDenied(PermissionRule::firefox, *step.firefoxDeniedBefore);
      w.reader->setStanding(step.answer);
      w.workspace->setFront(step.front);
      w.tick();

      const auto bodies = w.bodies("api/addFrontApp");
      ASSERT_EQ(bodies.size(), sentSoFar + (step.sent ? 1 : 0));
      if (step.sent) {
        const auto& body = bodies.back();
        EXPECT_EQ((Sent{body["Type"].get<int>(), body["Name"].get<std::string>(),
                        body["Document"].get<std::string>()}),
                  *step.sent);
        sentSoFar = bodies.size();
      }
      EXPECT_EQ(w.denied(PermissionRule::chrome), step.chromeDeniedAfter);
      EXPECT_EQ(w.denied(PermissionRule::firefox), step.firefoxDeniedAfter);
    }
  }
}

TEST(FrontAppSensorTest, ToldOfChangesItReadsOnTheNextTickAndOnlyThenUnlessABrowserIsInFront) {
  FrontWorld w(true);
  const auto editor = app(78, "org.gnome.TextEditor", "Tekstbehandler");
  const auto chrome = app(77, "google-chrome", "Google Chrome");
  w.workspace->setFront(editor);
  w.tick();
  ASSERT_EQ(w.bodies("api/addFrontApp").size(), 1u);
  const int settled = w.workspace->frontReads();

  // Ten quiet minutes: nothing is read.
  w.rt->advance(599.5);
  w.rt->runUntilIdle();
  EXPECT_EQ(w.workspace->frontReads(), settled);

  // A change is read on the next tick.
  w.reader->setStanding(BrowserAddress::of("https://a.example/"));
  w.workspace->setFront(chrome);
  w.rt->runUntilIdle();
  EXPECT_EQ(w.workspace->frontReads(), settled);
  w.rt->advance(0.5);
  w.transport->drain();
  w.rt->runUntilIdle();
  auto bodies = w.bodies("api/addFrontApp");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["TimeStamp"], formatUpload(w.t0 + 601));

  // A browser's address changes unseen by the workspace: it is read every interval.
  w.reader->setStanding(BrowserAddress::of("https://b.example/"));
  w.tick();
  bodies = w.bodies("api/addFrontApp");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2]["Document"], "https://b.example/");

  // Back to the editor: quiet again. A call after missed events reads once and sends nothing new.
  w.workspace->setFront(editor);
  w.tick();
  ASSERT_EQ(w.bodies("api/addFrontApp").size(), 4u);
  const int reads = w.workspace->frontReads();
  w.rt->advance(600);
  w.rt->runUntilIdle();
  EXPECT_EQ(w.workspace->frontReads(), reads);
  w.workspace->touchFront();
  w.rt->runUntilIdle();
  EXPECT_EQ(w.workspace->frontReads(), reads + 1);
  EXPECT_EQ(w.bodies("api/addFrontApp").size(), 4u);

  w.sensor->stop();
  EXPECT_FALSE(w.workspace->watched());
}

TEST(FrontAppSensorTest, ToldOfChangesTheFirstReadingStillComesWhenTheExamStarts) {
  FrontWorld w(true, 100);
  w.workspace->setFront(app(78, "org.gnome.TextEditor", "Tekstbehandler"));
  w.rt->advance(99);
  w.rt->runUntilIdle();
  EXPECT_EQ(w.workspace->frontReads(), 0);
  // The sensor holds back its first delay (1 s) after the start.
  w.rt->advance(3);
  w.transport->drain();
  w.rt->runUntilIdle();
  EXPECT_EQ(w.bodies("api/addFrontApp").size(), 1u);
  const int reads = w.workspace->frontReads();
  w.rt->advance(600);
  w.rt->runUntilIdle();
  EXPECT_EQ(w.workspace->frontReads(), reads);
}

TEST(FrontAppSensorTest, ToldOfChangesItReadsAtMostOnceATickAndNotBeforeTheFirstDelay) {
  FrontWorld w(true);  // first delay and interval 1 s
  auto names = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& body : w.bodies("api/addFrontApp")) out.emplace_back(body["Name"], body["TimeStamp"]);
    return out;
  };
  w.workspace->setFront(app(78, "org.gnome.TextEditor", "Tekstbehandler"));
  w.rt->advance(0.95);
  w.rt->runUntilIdle();
  EXPECT_EQ(w.workspace->frontReads(), 0);
  w.tick();  // to 1.95 s: the tick at 1 s read it
  EXPECT_EQ(names(),
            (std::vector<std::pair<std::string, std::string>>{{"Tekstbehandler", formatUpload(w.t0 + 1)}}));

  // Three switches within 0.2 s (from 1.95 s): the tick at 2 s reads the last of them. Switches right
  // after that look wait for the next tick.
  for (const char* name : {"Terminal", "Filer", "Lommeregner"}) {
    w.workspace->setFront(app(90, std::string("org.gnome.") + name, name));
    w.rt->advance(0.02);
  }
  w.workspace->setFront(app(91, "org.gnome.Kalender", "Kalender"));
  w.rt->advance(0.01);
  w.workspace->setFront(app(92, "org.gnome.Ur", "Ur"));
  w.tick();
  EXPECT_EQ(names(),
            (std::vector<std::pair<std::string, std::string>>{{"Tekstbehandler", formatUpload(w.t0 + 1)},
                                                              {"Lommeregner", formatUpload(w.t0 + 2)},
                                                              {"Ur", formatUpload(w.t0 + 3)}}));
  EXPECT_EQ(w.workspace->frontReads(), 3);
}

TEST(FrontAppSensorTest, TheRequestAndTheLogBlockOfOneReading) {
  FrontWorld w;
  w.workspace->setFront(app(77, "google-chrome", "Google Chrome"));
  w.reader->setStanding(BrowserAddress::of("https://exam.example/side?token=secret"));
  w.tick();
  w.reader->setStanding(BrowserAddress::of(""));
  w.workspace->setFront(app(77, "google-chrome", "Google Chrome"));
  w.tick();

  const auto requests = w.transport->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path().value_or(""), "/mac/api/addFrontApp");
  EXPECT_EQ(requests[0].body.value_or(""),
            R"({"Token":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","TimeStamp":")" + formatUpload(w.t0 + 1) +
                R"(","Type":2,"Name":"Google Chrome","Document":"https://exam.example/side?token=secret"})");

  const std::string header = "T 🧃 \x1b[38;5;205mFrontAppSensor\x1b[0m @ID done in Nms";
  const std::vector<std::string> lines = {
      header,
      "T\t🟢 new frontmost app: Google Chrome - https://exam.example/side?<skjult>",
      header,
      "T\t🟢 Google Chrome uden gyldig URL, sendes ikke",
  };
  auto plain = w.plainLines();
  std::erase_if(plain, [](const std::string& line) {
    return line.find("FrontAppSensor") == std::string::npos && line.find("\t") == std::string::npos;
  });
  EXPECT_EQ(plain, lines);
}

TEST(FrontAppSensorTest, WhyABrowserIsUnreadableIsLoggedOncePerReason) {
  FrontWorld w;
  const auto chromium = app(77, "chromium", "Chromium");
  const auto editor = app(78, "org.gnome.TextEditor", "Tekstbehandler");
  const auto notOnTheBus = BrowserAddress::failure("the browser is not on the accessibility bus");
  const std::vector<std::pair<std::optional<platform::RunningApplication>, BrowserAddress>> ticks = {
      {chromium, notOnTheBus},
      {editor, notOnTheBus},
      {chromium, notOnTheBus},                                      // the same reason again: not logged again
      {chromium, BrowserAddress::failure("no accessibility bus")},  // the same reading, not looked at
      {editor, notOnTheBus},
      {chromium, BrowserAddress::failure("no accessibility bus")},
  };
  for (const auto& [front, answer] : ticks) {
    w.workspace->setFront(front);
    w.reader->setStanding(answer);
    w.tick();
  }
  std::vector<std::string> said;
  for (const auto& line : w.plainLines()) {
    if (line.find("address not readable") != std::string::npos)
      said.push_back(line.substr(line.find("Chromium")));
  }
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Chromium address not readable: the browser is not on the accessibility bus",
                      "Chromium address not readable: no accessibility bus"}));
  EXPECT_EQ(w.bodies("api/addFrontApp").size(), 5u);  // every new reading is still sent
}

}  // namespace
}  // namespace qv
