#pragma once

#include <optional>

#include "session/ExamContext.h"
#include "session/SnapshotInfo.h"

namespace qv {

// The object of "ExamStateDidChange": the announced state and the exam as it stood then.
struct ExamStateSnapshot {
  ExamContext::State examState = ExamContext::State::none;
  ExamContext::Snapshot snapshot;

  // The popover's texts for the state; none for `none`.
  std::optional<SnapshotInfo> info() const;

  // The state, the start and the calculated end take part; nothing else.
  friend bool operator==(const ExamStateSnapshot& a, const ExamStateSnapshot& b) {
    return a.examState == b.examState && a.snapshot.start == b.snapshot.start &&
           a.snapshot.calculatedEnd == b.snapshot.calculatedEnd;
  }
};

}  // namespace qv
