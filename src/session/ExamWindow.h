#pragma once

#include <optional>
#include <string>

#include "core/api/ExamWindowFacts.h"
#include "runtime/Date.h"

namespace qv {

class Requestable;
class Token;
struct URLRequest;

// The exam's time window as the rule for the records of the current session asks it.
class ExamWindow {
 public:
  virtual ~ExamWindow() = default;
  // False when `timestamp` lies outside the window of the exam the sign-in made known; before that, true.
  virtual bool admits(Date timestamp) const = 0;

  // The rule for a record of a call the outbox keeps: refused only when it belongs to the current session
  // (`token` is `session`'s valid token) and `timestamp` lies outside the window. A record of an earlier
  // session, or without token or time stamp, is admitted; the window is asked only for the current one.
  bool admitsRecord(const Token& session, const std::optional<std::string>& token,
                    std::optional<Date> timestamp) const;
  // The rule on a monitoring record's own facts, or on those a request carries (else reads from its body);
  // a call the outbox does not keep is admitted.
  ExamWindowVerdict verdict(const Token& session, const Requestable& record) const;
  ExamWindowVerdict verdict(const Token& session, const URLRequest& request) const;

 private:
  ExamWindowVerdict verdict(const Token& session, bool storedCall,
                            const std::optional<ExamWindowFacts>& facts) const;
};

}  // namespace qv
