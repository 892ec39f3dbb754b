#include "session/ExamWindow.h"

#include "core/Token.h"
#include "core/api/Requestable.h"
#include "core/api/URLRequest.h"

namespace qv {

bool ExamWindow::admitsRecord(const Token& session, const std::optional<std::string>& token,
                              std::optional<Date> timestamp) const {
  if (!token) return true;
  const std::string current = session.value();  // read once: the token may change meanwhile
  if (!Token::isValidText(current) || current != *token) return true;
  if (!timestamp) return true;
  return admits(*timestamp);
}

ExamWindowVerdict ExamWindow::verdict(const Token& session, bool storedCall,
                                      const std::optional<ExamWindowFacts>& facts) const {
  if (!storedCall || !facts) return ExamWindowVerdict::admitted;
  return admitsRecord(session, facts->token, ExamWindowFacts::timestampFrom(facts->timestamp))
             ? ExamWindowVerdict::admitted
             : ExamWindowVerdict::outsideWindow;
}

ExamWindowVerdict ExamWindow::verdict(const Token& session, const Requestable& record) const {
  return verdict(session, record.storedCallName().has_value(), record.examWindowFacts());
}

ExamWindowVerdict ExamWindow::verdict(const Token& session, const URLRequest& request) const {
  return verdict(session, request.storedCallName().has_value(), request.examWindowFacts());
}

}  // namespace qv
