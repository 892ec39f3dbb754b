#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv {

class DefaultsSuite;

// The last-activity ledger of a run: per key, the date of the last activity a sensor reported, kept in
// the defaults suite. Every write of the defaults file costs two fsyncs: the entries are gathered and
// written at most once a second, each write with everything reported since the last. Made once per run
// and shared by its sensors; the writes of every ledger go through one queue, in order.
class LastActivityLedger : public std::enable_shared_from_this<LastActivityLedger> {
 public:
  // The defaults key of the ledger.
  static constexpr const char* kDefaultsKey = "basesensor.lastActivity";

  // `bundleIdentifier`: the settings' bundle, which names the writes' queue.
  static std::shared_ptr<LastActivityLedger> make(std::string bundleIdentifier);

  // Records `seconds` under `key` in the ledger of `defaults`. Returns at once; any thread.
  void record(std::shared_ptr<DefaultsSuite> defaults, const std::string& key, double seconds);

  // Writes the pending entries now and waits until every ledger write asked for so far is in its
  // defaults suite (at shutdown, before a wipe, or before a test's home folder goes away). Not from
  // inside a ledger write.
  void flush();

 private:
  explicit LastActivityLedger(std::string bundleIdentifier)
      : bundleIdentifier_(std::move(bundleIdentifier)) {}
  // On the ledger queue: writes what is pending.
  void writePending();

  const std::string bundleIdentifier_;
  std::mutex lock_;                          // guards the rest
  std::shared_ptr<DefaultsSuite> defaults_;  // where the pending entries go
  std::map<std::string, double> entries_;    // key -> date in seconds
  bool scheduled_ = false;                   // a write of them is queued
  std::optional<double> lastWrite_;          // uptime
};

}  // namespace qv
