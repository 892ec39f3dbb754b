#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Ansi.h"
#include "core/LogContextLatch.h"
#include "core/api/Requestable.h"
#include "runtime/Date.h"
#include "runtime/Fatal.h"
#include "runtime/RepeatingTimer.h"
#include "runtime/SerialQueue.h"
#include "session/LastActivityLedger.h"
#include "session/Sensor.h"
#include "session/SensorDependencies.h"
#include "session/SensorGate.h"
#include "session/SensorMisc.h"
#include "session/SensorTiming.h"
#include "session/TickLedger.h"

namespace qv {

struct URLRequest;

// The base of every periodic sensor: its own serial queue, a repeating timer on it, and at each tick the
// exam-state gate. A sensor gated on exactly [inProgress] also needs the collection rule to hold and
// its initial delay to have passed since the exam's start. A tick that passes is counted and run() does
// the work.
//
// Sensors are made with make<T>(...), which gives none for an interval that is not above 0. A subclass
// takes the Key first in its constructors and passes it on to the base's.
class BaseSensor : public Sensor, public std::enable_shared_from_this<BaseSensor> {
 protected:
  class Key {
    Key() = default;
    friend class BaseSensor;
  };

 public:
  template <class T = BaseSensor, class... Extra>
  static std::shared_ptr<T> make(std::string label, SensorTiming timing, SensorGate gate,
                                 SensorDependencies dependencies, SensorMisc misc = {}, Extra&&... extra) {
    if (!(timing.interval > 0)) return nullptr;  // also refuses NaN
    return std::make_shared<T>(Key(), std::move(label), timing, std::move(gate), std::move(dependencies),
                               std::move(misc), std::forward<Extra>(extra)...);
  }

  BaseSensor(Key, std::string label, SensorTiming timing, SensorGate gate, SensorDependencies dependencies,
             SensorMisc misc);
  ~BaseSensor() override;
  BaseSensor(const BaseSensor&) = delete;
  BaseSensor& operator=(const BaseSensor&) = delete;

  const std::string& label() const override { return label_; }
  const SensorTiming& timing() const { return timing_; }
  const SensorGate& gate() const { return gate_; }
  const SensorDependencies& dependencies() const { return dependencies_; }
  const SensorMisc& misc() const { return misc_; }

  // Registers the sensor in the run tally, begins its tick grid and arms the timer. Overrides call the
  // base's first, or beginTicks() when events wake the sensor instead of the timer.
  void start() override;
  // Cancels and drops the timer and ends the tick grid; nothing when not started.
  void stop() override;

  virtual ANSI logColor() const { return ANSI::lightGray; }
  virtual std::string logIcon() const { return "\U0001F440"; }
  // The colour's escape, the label and the reset escape.
  std::string coloredLabel() const;

  // Runs `task` asynchronously on the sensor's queue (completions of backend calls hop back with it).
  void onSensorQueue(Task task);

  // Counts a change for `key` in the run tally and records `date` under it in the run's last-activity
  // ledger, in the defaults suite. Returns at once; any thread.
  void registerLastActivity(std::string_view key, Date date);

  // The defaults key of the last-activity ledger.
  static constexpr const char* kLastActivityKey = LastActivityLedger::kDefaultsKey;

 protected:
  // The sensor's work at one tick that passed the gate, on its queue.
  virtual void run() {}
  // Called once, on the queue, at the first tick after a collecting period ends (only for sensors
  // gated on exactly [inProgress]).
  virtual void collectionDidPause() {}

  // Hands `record` to the sensor-data path under the hold's log block (empty: no block), with the verdict
  // of the exam's window on it; its body is built during the call, and only when the record passes the
  // path's gates. When the upload ends, on whatever
  // queue that is, only the ledger and the latch are touched: the activity is recorded at `when` (none:
  // the clock's time then) and the further hold taken here on the block ends. False, with nothing sent,
  // logged or recorded, when no request can be formed for the record (no usable address).
  bool sendSensorData(const Requestable& record, const LogContextLatch::Hold& latch,
                      std::optional<Date> when = std::nullopt);
  // The same for a request whose body is built already (a clipboard package is measured, and may be held,
  // before it is sent); its facts come from its maker.
  void sendSensorData(const URLRequest& request, const LogContextLatch::Hold& latch);

  // Skips the ticks before `due` on the shared clock (none: every tick until the next call); the next
  // one comes at the first tick time at or after it. tickAgain() brings back the next tick.
  void skipTicksUntil(std::optional<Date> due);
  void tickAgain();

  // The sensor's own queue, for the queue checks of subclasses' queue-only members.
  const SerialQueue& sensorQueue() const { return *queue_; }
  // The same, for work delivered onto it.
  std::shared_ptr<SerialQueue> sharedSensorQueue() const { return queue_; }

  // One tick now, gate included, on the sensor's queue: for a sensor woken by events rather than by its
  // timer. It stands for the latest tick of the grid, so that a tick counts once however often the
  // sensor looks.
  void check();
  // start() without the repeating timer: registered in the run tally, and the ticks of the grid (the
  // first after the initial delay, then one every interval) count as the gate lets them through,
  // whether or not the sensor wakes for them.
  void beginTicks();
  // The first tick of the grid at or after `uptime`; none before beginTicks() or after stop().
  std::optional<double> nextTick(double uptime) const;

  // Ticks that passed the gate. Touched only on the sensor's queue.
  std::int64_t runCount() const {
    QV_CHECK_ON_QUEUE(*queue_);
    return runCount_;
  }
  void setRunCount(std::int64_t value) {
    QV_CHECK_ON_QUEUE(*queue_);
    runCount_ = value;
  }

 private:
  void pauseCollecting();
  // Whether a tick at `now` passes `gate`, with `collecting` for the collection rule (asked only for a
  // sensor gated on the running exam alone, which also holds back `initialDelay` after the start).
  static bool letsThrough(const SensorGate& gate, double initialDelay, const ExamContext::Snapshot& snapshot,
                          Date now, const std::function<bool()>& collecting);
  // The exam-window rule's verdict on a record or request, asked of the sensor's exam once per send.
  ExamWindowVerdict windowVerdict(const auto& record) const;
  // The completion of an upload: records the activity and ends a hold of its own on the block.
  std::function<void()> uploadEnded(const LogContextLatch::Hold& latch, std::optional<Date> when);

  const std::string label_;
  const SensorTiming timing_;
  const SensorGate gate_;
  const SensorDependencies dependencies_;
  const SensorMisc misc_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<TickLedger> ticks_;

  std::mutex timerLock_;  // guards timer_: start() and stop() come from different queues
  std::shared_ptr<RepeatingTimer> timer_;
  // Brings back the next tick of a sensor that skips ticks when the exam starts to await a
  // confirmation (a hold or a wake): its due time may have come early.
  std::shared_ptr<std::function<void()>> confirmationWatch_;
  std::atomic<bool> skipping_{false};

  // Touched only on queue_.
  std::int64_t runCount_ = 0;
  bool wasCollecting_ = false;
};

}  // namespace qv
