#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/Token.h"
#include "core/http/HTTPClient.h"
#include "monitoring/ScreenshotSensor.h"
#include "runtime/NotificationCenter.h"
#include "session/PermissionsContext.h"
#include "session/SessionTestSupport.h"
#include "support/FakeDisplayCapture.h"
#include "support/FakeOutboxSink.h"
#include "support/FakeTransport.h"
#include "support/TestSettings.h"

namespace qv::test {

inline constexpr const char* kShotToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

inline std::string base64Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) return {};
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Width and height from a JPEG's header; (0, 0) when it is not one.
inline std::pair<int, int> jpegSize(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  const int failed = tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                         static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space);
  tjDestroy(handle);
  return failed ? std::pair{0, 0} : std::pair{w, h};
}

inline SensorMisc withThreshold(double percent) {
  SensorMisc misc;
  misc.threshold = percent;
  return misc;
}

// One uploaded screenshot: its screen number and the size its JPEG decodes to.
struct Shot {
  std::int64_t screen;
  int width;
  int height;
  bool operator==(const Shot&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Shot& s) {
  return out << "screen " << s.screen << " " << s.width << "x" << s.height;
}

// A running exam, the sensor and a fake backend session; one tick every 5 seconds. The displays are the
// fake ones unless another source is given.
struct ShotWorld : ExamWorld {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeOutboxSink> outbox = std::make_shared<FakeOutboxSink>();
  std::shared_ptr<Token> token = makeToken(kShotToken);
  // Changed between ticks only, while the sensor's queue is idle.
  std::shared_ptr<Settings> settings = std::make_shared<Settings>(Settings::testDefaults());
  std::shared_ptr<HTTPClient> http;
  NotificationCenter center;
  std::shared_ptr<PermissionsContext> permissions;
  std::shared_ptr<FakeDisplayCapture> displays = std::make_shared<FakeDisplayCapture>();
  std::shared_ptr<ScreenshotSensor> sensor;
  std::size_t seenRequests = 0;
  std::size_t seenLines = 0;

  explicit ShotWorld(SensorMisc misc = withThreshold(5.0), std::optional<double> maxSilence = 60.0,
                     platform::DisplayCaptureFactory source = nullptr) {
    http = std::make_shared<HTTPClient>(clock, transport, token, logger.get(), outbox, settings);
    permissions = std::make_shared<PermissionsContext>(defaults, center);
    exam->update(makeExam(t0 - 600, t0 + 7200), makeStudent());
    exam->markVerified();
    SensorDependencies deps{clock, http, exam, permissions, nullptr, token, tally, ledger, settings};
    sensor = BaseSensor::make<ScreenshotSensor>(
        "ScreenshotSensor", SensorTiming{5, 5, maxSilence, 1}, SensorGate{{ExamContext::State::inProgress}},
        deps, std::move(misc), source ? std::move(source) : displays->factory(), logger.get());
  }
  ~ShotWorld() {
    sensor->stop();
    rt->runUntilIdle();
  }

  void tick() {
    rt->advance(5);
    transport->drain();
    rt->runUntilIdle();
  }

  // The screenshots uploaded since the last call, in order.
  std::vector<Shot> newShots() {
    const auto requests = transport->requests();
    std::vector<Shot> out;
    for (; seenRequests < requests.size(); ++seenRequests) {
      const auto& r = requests[seenRequests];
      EXPECT_EQ(r.path(), "/mac/api/addScreenShot");
      const auto body = nlohmann::json::parse(r.body.value_or("null").str());
      EXPECT_EQ(body["Token"], kShotToken);
      // The exam-window rule reads these instead of the body.
      EXPECT_EQ(r.facts,
                (ExamWindowFacts{body["Token"].get<std::string>(), body["TimeStamp"].get<std::string>()}));
      const auto [w, h] = jpegSize(base64Decode(body["Data"].get<std::string>()));
      out.push_back({body["ScreenNumber"].get<std::int64_t>(), w, h});
    }
    return out;
  }

  // The sensor's block lines since the last call, without the time, the tab, headers and blank lines.
  std::vector<std::string> newLines() {
    const auto lines = logLines();
    std::vector<std::string> out;
    for (; seenLines < lines.size(); ++seenLines) {
      const std::string& line = lines[seenLines];
      if (line.rfind("T\t", 0) == 0) out.push_back(line.substr(2));
    }
    return out;
  }
};

}  // namespace qv::test
