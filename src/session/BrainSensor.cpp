#include "session/BrainSensor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/LoggerUtil.h"
#include "runtime/Fatal.h"
#include "session/SensorTally.h"

namespace qv {

namespace {

// Characters, not bytes: a UTF-8 continuation byte does not start one.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

BrainSensor::BrainSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                         SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      logger_(QV_REQUIRED(logger, "no log given")) {}

void BrainSensor::run() {
  // Every check-in resets the tally, also when nothing is written.
  auto entries = dependencies().tally->drain();
  std::erase_if(entries, [this](const auto& pair) {
    const auto& [label, entry] = pair;
    return label == this->label() || (entry.changed <= 0 && entry.ran != 0);
  });
  if (entries.empty()) return;

  const LogContextId block = logger_.start(coloredLabel(), logIcon());
  const auto seconds = static_cast<long long>(std::llround(timing().interval));
  logger_.write("check in for the last " + std::to_string(seconds) + " seconds", LogLevel::info, 1, block);

  std::size_t width = 0;
  for (const auto& [label, entry] : entries) width = std::max(width, characterCount(label));
  for (const auto& [label, entry] : entries) {
    const std::string padding(width - characterCount(label), ' ');
    logger_.write(entry.icon + " " + entry.colored + padding + "   ran " + std::to_string(entry.ran) +
                      "\tchanged " + std::to_string(entry.changed),
                  entry.ran > 0 ? LogLevel::info : LogLevel::warning, 1, block);
  }
  logger_.end(block);
}

}  // namespace qv
