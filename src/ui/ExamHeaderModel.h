#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Date.h"
#include "runtime/RepeatingTimer.h"
#include "session/ExamContext.h"
#include "ui/ExamBridge.h"

namespace qv {

// The exam header at the top of the tray menu: who is signed in, which exam, its times, any extra time
// and a countdown. Rebuilt whenever the bridge publishes; the countdown row alone moves every second
// while the header is shown, from the snapshot's own clock. Main queue only.
class ExamHeaderModel : public std::enable_shared_from_this<ExamHeaderModel> {
 public:
  // Start and end times as the user's locale writes them (short date, short time).
  using DateFormatter = std::function<std::string(Date)>;

  struct Row {
    enum class Kind {
      title,      // a section title: `label` only
      value,      // label in the secondary colour, value at the right edge
      extension,  // the extra time: the whole row in green at half opacity
      countdown,  // label in the secondary colour, value bold
    };
    Kind kind;
    std::string label;
    std::string value;
    bool operator==(const Row&) const = default;
  };

  static constexpr double kCountdownInterval = 1.0;

  // The rows for `snapshot`, top to bottom; none without one. `now` stands in for a missing start or end.
  static std::vector<Row> rows(const std::optional<ExamContext::Snapshot>& snapshot, const DateFormatter& df,
                               Date now);
  // "1 minut", "5 minutter": whole minutes, truncated; none when there is no extension.
  static std::optional<std::string> extensionText(double totalExtensionSeconds);
  static Row countdownRow(const ExamContext::Snapshot& snapshot);

  // Observes `bridge` until released. The countdown waits for setShown(true).
  static std::shared_ptr<ExamHeaderModel> make(ExamBridge& bridge, DateFormatter df);
  ~ExamHeaderModel();
  ExamHeaderModel(const ExamHeaderModel&) = delete;
  ExamHeaderModel& operator=(const ExamHeaderModel&) = delete;

  // The current rows; the countdown row as of the last tick or rebuild.
  const std::vector<Row>& currentRows() const;
  // Called after a rebuild and after each countdown tick.
  void setOnChange(std::function<void()> onChange);
  // Shown: the countdown row is brought up to date at once and then every second. Hidden: no timer, so
  // a closed menu wakes nobody.
  void setShown(bool shown);

 private:
  struct Key {};

 public:
  ExamHeaderModel(Key, std::shared_ptr<ExamBridge> bridge, DateFormatter df);

 private:
  void rebuild();
  void tick();

  const std::shared_ptr<ExamBridge> bridge_;
  const DateFormatter df_;
  ExamBridge::ObserverId bridgeObserver_ = 0;
  std::shared_ptr<RepeatingTimer> countdown_;
  // Main queue only.
  std::vector<Row> rows_;
  std::function<void()> onChange_;
};

}  // namespace qv
