#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/NotificationCenter.h"
#include "runtime/ObserverList.h"
#include "session/ExamContext.h"
#include "session/ExamExtensionSnapshot.h"
#include "session/ExamStateSnapshot.h"

namespace qv {

// Carries the exam's state from the session into the interface: the last state change, the last change
// of the exam's times and the exam snapshot they carried, kept on the main queue. The notices arrive on
// any queue and are applied on the main queue; the tray item, the logo and the exam header read the
// values there and redraw when told. Free of Qt.
class ExamBridge : public std::enable_shared_from_this<ExamBridge> {
 public:
  enum class Change { snapshot, state, extension };
  using ObserverId = ObserverList<Change>::Id;

  // Subscribes to `center` (required) for as long as the bridge lives.
  static std::shared_ptr<ExamBridge> make(NotificationCenter* center);
  ~ExamBridge();
  ExamBridge(const ExamBridge&) = delete;
  ExamBridge& operator=(const ExamBridge&) = delete;

  // The values; all none until the first notice. Main queue.
  const std::optional<ExamContext::Snapshot>& snapshot() const;
  const std::optional<ExamStateSnapshot>& stateSignal() const;
  const std::optional<ExamExtensionSnapshot>& extensionSignal() const;

  // `observer` runs on the main queue after each change of one value: a state notice gives `state`
  // then `snapshot`, a time notice `extension` then `snapshot`.
  ObserverId addObserver(std::function<void(Change)> observer);
  void removeObserver(ObserverId id);

 private:
  struct Key {};

 public:
  ExamBridge(Key, NotificationCenter& center);

 private:
  void subscribe();
  void apply(const ExamStateSnapshot& state);
  void apply(const ExamExtensionSnapshot& extension);
  void publish(Change change);

  NotificationCenter& center_;
  std::vector<NotificationCenter::ObserverId> subscriptions_;
  // Main queue only.
  std::optional<ExamContext::Snapshot> snapshot_;
  std::optional<ExamStateSnapshot> stateSignal_;
  std::optional<ExamExtensionSnapshot> extensionSignal_;
  ObserverList<Change> observers_;
};

}  // namespace qv
