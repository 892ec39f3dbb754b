#include "outbox/ReplayRequest.h"

#include "core/api/Endpoint.h"
#include "outbox/OutboxAdmission.h"

namespace qv {

std::string StoredCall::baseURL(const Settings& settings) const {
  return Endpoint::apiBaseURL(settings);
}

HeaderFields StoredCall::headers(const Settings& settings) const {
  return Endpoint::standardHeaders(settings);
}

std::optional<URLRequest> replayRequest(const Settings& settings, std::string_view endpoint,
                                        std::string body) {
  const auto canonical = OutboxAdmission::canonicalEndpoint(endpoint);
  if (!canonical) return std::nullopt;
  auto request = URLRequest::make(settings, StoredCall(*canonical));
  if (request) request->body = SharedBytes(std::move(body));
  return request;
}

}  // namespace qv
