#pragma once

#include <functional>
#include <string_view>

#include "core/api/ExamWindowFacts.h"
#include "core/api/URLRequest.h"

namespace qv {

// What the sensor-data path needs of the offline outbox.
class OutboxSink {
 public:
  virtual ~OutboxSink() = default;
  // The backend has switched client uploads off (read under the outbox's lock).
  virtual bool isUploadDisabled() const = 0;
  // The backend's two switches, set again from every exam-information answer (each under the lock).
  virtual void setOfflineFilesDisabled(bool disabled) = 0;
  virtual void setUploadDisabled(bool disabled) = 0;
  // False for a record of the current session (by its token) whose time stamp lies outside the exam
  // window. `endpoint` is the call's name as in its address ("addClipboard").
  virtual bool isAllowedByExamWindow(std::string_view endpoint, const ExamWindowFacts& facts) const = 0;
  // Decides at once whether the request may be stored, hands it to the outbox's own queue and returns.
  // The outcome is logged, and `done`, when given, runs with it (true: in the outbox afterwards): at once
  // for a refusal, else on the outbox's queue after the writing.
  virtual void saveLater(URLRequest request, std::function<void(bool stored)> done = {}) = 0;
};

}  // namespace qv
