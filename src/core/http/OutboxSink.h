#pragma once

#include <memory>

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
  // False for a request of the current session whose time stamp lies outside the exam window.
  virtual bool isAllowedByExamWindow(const URLRequest& request) const = 0;
  // Stores the request for a later upload; true when it is in the outbox afterwards.
  virtual bool save(const URLRequest& request) = 0;

  // The process's outbox; until one is installed, uploads are on, every request is admitted,
  // nothing can be stored and the switches are not kept.
  static std::shared_ptr<OutboxSink> installed();
  static void install(std::shared_ptr<OutboxSink> outbox);
};

}  // namespace qv
