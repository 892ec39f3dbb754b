#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/api/DecodingError.h"
#include "core/api/JsonShape.h"
#include "runtime/Random.h"
#include "runtime/Result.h"

namespace qv {

// The settings the backend sends inside the sign-in answer under "clientConfiguration". Every key has a
// built-in default; decoding is lenient and integers may also come as texts of decimal digits.
struct ClientConfiguration {
  std::string minimumClientVersionMac = "1.0.0.0";
  std::int64_t minimumHarddiskSpace = 500000000;
  std::int64_t notifyBoxDisplayTime = 10;  // seconds
  bool includeLogfile = false;
  std::int64_t threadsDelayedMin = 5;   // seconds
  std::int64_t threadsDelayedMax = 20;  // seconds
  std::int64_t heartbeatPulseMin = 30;  // seconds
  std::int64_t heartbeatPulseMax = 60;  // seconds
  std::int64_t screenPolltime = 5000;   // milliseconds
  std::int64_t screenChangedPercent = 5;
  std::int64_t screenChangedPercentMac = 5;
  std::int64_t screenSendDelay = 1;
  std::int64_t screenForceSendTime = 300;  // seconds
  std::int64_t adapterPolltime = 20000;    // milliseconds
  std::int64_t clipboardPolltime = 500;    // milliseconds
  std::int64_t frontAppPolltime = 1000;    // milliseconds
  std::int64_t processPolltime = 5000;     // milliseconds
  std::vector<std::string> processIgnoreMac;
  std::optional<std::int64_t> keystrokePolltime;  // seconds; none switches keystroke counting off
  bool disableOfflineFiles = false;
  bool disableClientUpload = false;

  // The built-in defaults, created once and never changed.
  static const ClientConfiguration& defaults();

  // Fails only when `value` is not a JSON object; keys are matched as given (already rewritten).
  static Result<ClientConfiguration, DecodingError> fromJson(const nlohmann::json& value);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();
  // All 21 keys in their order; "keystrokePolltime" only when it holds a value.
  nlohmann::ordered_json toJson() const;

  // A sensor's start delay in seconds: a whole number drawn evenly from threadsDelayedMin to
  // threadsDelayedMax, or 15 when the minimum is not below the maximum. Each call draws anew.
  double randomThreadsDelay(Random& random) const;
  double randomThreadsDelay() const { return randomThreadsDelay(qv::random()); }

  friend bool operator==(const ClientConfiguration&, const ClientConfiguration&) = default;
};

}  // namespace qv
