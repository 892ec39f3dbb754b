#include "core/api/ClientConfiguration.h"

#include <utility>

#include "core/api/LenientDecoding.h"

namespace qv {
namespace {

using IntegerField = std::int64_t ClientConfiguration::*;

// The fifteen integer settings besides keystrokePolltime, with their keys.
constexpr std::pair<const char*, IntegerField> kIntegerFields[] = {
    {"minimumHarddiskSpace", &ClientConfiguration::minimumHarddiskSpace},
    {"notifyBoxDisplayTime", &ClientConfiguration::notifyBoxDisplayTime},
    {"threadsDelayedMin", &ClientConfiguration::threadsDelayedMin},
    {"threadsDelayedMax", &ClientConfiguration::threadsDelayedMax},
    {"heartbeatPulseMin", &ClientConfiguration::heartbeatPulseMin},
    {"heartbeatPulseMax", &ClientConfiguration::heartbeatPulseMax},
    {"screenPolltime", &ClientConfiguration::screenPolltime},
    {"screenChangedPercent", &ClientConfiguration::screenChangedPercent},
    {"screenChangedPercentMac", &ClientConfiguration::screenChangedPercentMac},
    {"screenSendDelay", &ClientConfiguration::screenSendDelay},
    {"screenForceSendTime", &ClientConfiguration::screenForceSendTime},
    {"adapterPolltime", &ClientConfiguration::adapterPolltime},
    {"clipboardPolltime", &ClientConfiguration::clipboardPolltime},
    {"frontAppPolltime", &ClientConfiguration::frontAppPolltime},
    {"processPolltime", &ClientConfiguration::processPolltime},
};

}  // namespace

const ClientConfiguration& ClientConfiguration::defaults() {
  static const ClientConfiguration kDefaults;
  return kDefaults;
}

const JsonShape& ClientConfiguration::jsonShape() {
  static const auto kFields = [] {
    std::vector<JsonField> fields{{"minimumClientVersionMac", &kScalarJson}};
    for (const auto& [key, member] : kIntegerFields) fields.push_back({key, &kScalarJson});
    fields.insert(fields.end(), {{"includeLogfile", &kScalarJson},
                                 {"processIgnoreMac", &kTextListJson},
                                 {"keystrokePolltime", &kScalarJson},
                                 {"disableOfflineFiles", &kScalarJson},
                                 {"disableClientUpload", &kScalarJson}});
    return fields;
  }();
  static const JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<ClientConfiguration, DecodingError> ClientConfiguration::fromJson(const nlohmann::json& value) {
  using R = Result<ClientConfiguration, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  ClientConfiguration c = defaults();
  c.minimumClientVersionMac =
      lenient::text(field(value, "minimumClientVersionMac")).value_or(c.minimumClientVersionMac);
  for (const auto& [key, member] : kIntegerFields) {
    c.*member = lenient::integerOrDecimalText(field(value, key)).value_or(c.*member);
  }
  c.includeLogfile = lenient::boolean(field(value, "includeLogfile")).value_or(c.includeLogfile);
  c.processIgnoreMac =
      lenient::textList(field(value, "processIgnoreMac")).value_or(std::vector<std::string>{});
  c.keystrokePolltime = lenient::integerOrDecimalText(field(value, "keystrokePolltime"));
  c.disableOfflineFiles = lenient::boolean(field(value, "disableOfflineFiles")).value_or(false);
  c.disableClientUpload = lenient::boolean(field(value, "disableClientUpload")).value_or(false);
  return R::success(std::move(c));
}

nlohmann::ordered_json ClientConfiguration::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["minimumClientVersionMac"] = minimumClientVersionMac;
  j["minimumHarddiskSpace"] = minimumHarddiskSpace;
  j["notifyBoxDisplayTime"] = notifyBoxDisplayTime;
  j["includeLogfile"] = includeLogfile;
  j["threadsDelayedMin"] = threadsDelayedMin;
  j["threadsDelayedMax"] = threadsDelayedMax;
  j["heartbeatPulseMin"] = heartbeatPulseMin;
  j["heartbeatPulseMax"] = heartbeatPulseMax;
  j["screenPolltime"] = screenPolltime;
  j["screenChangedPercent"] = screenChangedPercent;
  j["screenChangedPercentMac"] = screenChangedPercentMac;
  j["screenSendDelay"] = screenSendDelay;
  j["screenForceSendTime"] = screenForceSendTime;
  j["adapterPolltime"] = adapterPolltime;
  j["clipboardPolltime"] = clipboardPolltime;
  j["frontAppPolltime"] = frontAppPolltime;
  j["processPolltime"] = processPolltime;
  j["processIgnoreMac"] = processIgnoreMac;
  if (keystrokePolltime) j["keystrokePolltime"] = *keystrokePolltime;
  j["disableOfflineFiles"] = disableOfflineFiles;
  j["disableClientUpload"] = disableClientUpload;
  return j;
}

double ClientConfiguration::randomThreadsDelay(Random& random) const {
  // Compared, not subtracted: the bounds come from the server and may be anywhere in 64 bits.
  if (threadsDelayedMin >= threadsDelayedMax) return 15.0;
  return static_cast<double>(random.uniformInt(threadsDelayedMin, threadsDelayedMax));
}

}  // namespace qv
