#include "session/LastActivityLedger.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

namespace {

bool isLedger(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  return std::all_of(value.begin(), value.end(), [](const nlohmann::json& date) { return date.is_number(); });
}

void writeLedger(DefaultsSuite& defaults, const std::map<std::string, double>& entries) {
  if (entries.empty()) return;
  const auto stored = defaults.object(LastActivityLedger::kDefaultsKey);
  nlohmann::json ledger = stored && isLedger(*stored) ? *stored : nlohmann::json::object();
  for (const auto& [key, seconds] : entries) ledger[key] = seconds;
  defaults.set(LastActivityLedger::kDefaultsKey, std::move(ledger));
}

}  // namespace

std::shared_ptr<LastActivityLedger> LastActivityLedger::make(std::shared_ptr<SerialQueue> queue,
                                                             const std::shared_ptr<DefaultsFolder>& defaults,
                                                             DefaultsSuite::WriteFailureReporter reporter) {
  QV_CHECK(queue != nullptr, "the last-activity ledger needs its queue");
  QV_CHECK(defaults != nullptr, "the last-activity ledger needs its defaults folder");
  return std::shared_ptr<LastActivityLedger>(
      new LastActivityLedger(std::move(queue), defaults->suite(kSuiteName, std::move(reporter))));
}

void LastActivityLedger::record(const std::string& key, double seconds) {
  std::lock_guard guard(lock_);
  entries_[key] = seconds;
  if (scheduled_) return;
  scheduled_ = true;
  const double sinceLast = lastWrite_ ? uptimeNow() - *lastWrite_ : HUGE_VAL;
  const double wait = std::clamp(1.0 - sinceLast, 0.0, 1.0);
  // The write keeps the ledger: what was reported is written even when the run has ended.
  auto write = [self = shared_from_this()] { self->writePending(); };
  if (wait > 0) {
    queue_->asyncAfter(wait, std::move(write));
  } else {
    queue_->async(std::move(write));
  }
}

void LastActivityLedger::flush() {
  queue_->sync([this] { writePending(); });
}

void LastActivityLedger::writePending() {
  std::map<std::string, double> entries;
  {
    std::lock_guard guard(lock_);
    entries.swap(entries_);
    scheduled_ = false;
    lastWrite_ = uptimeNow();
  }
  writeLedger(*defaults_, entries);
}

}  // namespace qv
