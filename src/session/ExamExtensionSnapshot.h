#pragma once

#include "session/ExamContext.h"
#include "session/SnapshotInfo.h"

namespace qv {

// The object of "ExamTimeDidChange": the kind of change and the exam before and after it.
struct ExamExtensionSnapshot {
  ExamContext::ExtensionType examExtension = ExamContext::ExtensionType::none;
  ExamContext::Snapshot current;  // before the change
  ExamContext::Snapshot updated;  // after the change

  // The popover's texts for the change. Always given; for `none` the title and message are empty,
  // which the interface treats as nothing to show.
  SnapshotInfo info() const;
};

}  // namespace qv
