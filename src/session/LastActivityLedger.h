#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/DefaultsSuite.h"
#include "runtime/SerialQueue.h"

namespace qv {

// The last-activity ledger of a run: per key, the date of the last activity a sensor reported, kept in
// the defaults suite. Every write of the defaults file costs two fsyncs: the entries are gathered and
// written at most once a second, each write with everything reported since the last. Made once per run
// and shared by its sensors; the writes go through the queue it is given, in order.
class LastActivityLedger : public std::enable_shared_from_this<LastActivityLedger> {
 public:
  // The defaults suite and key of the ledger.
  static constexpr const char* kSuiteName = "quorvantis";
  static constexpr const char* kDefaultsKey = "basesensor.lastActivity";

  // `queue`: where the writes run, required; ledgers that share a suite share it too. `defaults`: the
  // folder of the ledger's suite, required. `reporter` gets the writes that fail (empty: standard error).
  static std::shared_ptr<LastActivityLedger> make(std::shared_ptr<SerialQueue> queue,
                                                  const std::shared_ptr<DefaultsFolder>& defaults,
                                                  DefaultsSuite::WriteFailureReporter reporter = {});

  // Records `seconds` under `key` in the ledger of the defaults suite. Returns at once; any thread.
  void record(const std::string& key, double seconds);

  // Writes the pending entries now and waits until every ledger write asked for so far is in its
  // defaults suite (at shutdown, before a wipe, or before a test's home folder goes away). Not from
  // inside a ledger write.
  void flush();

 private:
  LastActivityLedger(std::shared_ptr<SerialQueue> queue, std::shared_ptr<DefaultsSuite> defaults)
      : queue_(std::move(queue)), defaults_(std::move(defaults)) {}
  // On the ledger queue: writes what is pending.
  void writePending();

  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<DefaultsSuite> defaults_;
  std::mutex lock_;                        // guards the rest
  std::map<std::string, double> entries_;  // key -> date in seconds
  bool scheduled_ = false;                 // a write of them is queued
  std::optional<double> lastWrite_;        // uptime
};

}  // namespace qv
