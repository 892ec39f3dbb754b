#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/URLRequest.h"
#include "outbox/BodyFacts.h"
#include "session/ExamWindow.h"

namespace qv {

class LoggerUtil;
class Token;

// What the outbox lets in and sends again: the seven monitoring calls by their canonical names, the two
// switches the backend sets, and the exam-window rule for the records of the current session. Any thread;
// the switches are guarded by their own lock, never held while the window is asked.
class OutboxAdmission {
 public:
  struct Dependencies {
    // Required.
    LoggerUtil* logger = nullptr;
    // The session token; required.
    std::shared_ptr<const Token> token;
    // The exam's window; required.
    std::shared_ptr<const ExamWindow> window;
  };

  explicit OutboxAdmission(Dependencies dependencies);

  // The calls that may be stored, by canonical name, in this order.
  static const std::vector<std::string>& dataEndpoints();
  // The canonical name of a call named in any letter case; none for any other call.
  static std::optional<std::string> canonicalEndpoint(std::optional<std::string_view> name);
  // The facts the exam-window rule reads from a request (carried beside it, else taken from its body).
  static BodyFacts factsOf(const URLRequest& request);

  bool isDisabled() const;
  void setOfflineFilesDisabled(bool disabled);
  bool isUploadDisabled() const;
  void setUploadDisabled(bool disabled);

  // False only for a stored call of the current session whose time stamp lies outside the exam's window.
  bool admits(std::optional<std::string_view> callName, const BodyFacts& facts) const;

  // The call's canonical name and the body's facts when the switches and the window rule let the request
  // be stored; none, with a refusal logged, otherwise. The window's verdict a request carries from the
  // sensor-data path stands; the rule is asked only for a request without one.
  struct Admitted {
    std::string endpoint;
    BodyFacts facts;
  };
  std::optional<Admitted> admitted(const URLRequest& request) const;

 private:
  const Dependencies deps_;
  mutable std::mutex lock_;  // guards the two switches
  bool disabled_ = false;
  bool uploadDisabled_ = false;
};

}  // namespace qv
