#pragma once

#include <functional>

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
  // Decides at once whether the request may be stored, hands it to the outbox's own queue and returns.
  // The exam-window verdict the request carries (URLRequest::examWindow) is taken as it is.
  // The outcome is logged, and `done`, when given, runs with it (true: in the outbox afterwards): at once
  // for a refusal, else on the outbox's queue after the writing.
  virtual void saveLater(URLRequest request, std::function<void(bool stored)> done = {}) = 0;
};

}  // namespace qv
