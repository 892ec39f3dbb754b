#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/ExamWindowFacts.h"
#include "core/api/Requestable.h"
#include "core/api/SharedBytes.h"

namespace qv {

// One HTTP request as the client sends it. A value: copied freely between threads; copies share the body.
struct URLRequest {
  // Whether locally cached data may answer the request; the login web view asks for a fresh page.
  enum class CachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };

  std::optional<std::string> url;  // none: the request has no address
  std::string method = "GET";
  HeaderFields headers;
  std::optional<SharedBytes> body;
  double timeout = 60;  // seconds without progress before the request fails
  CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
  // The token and time stamp of a monitoring record, when its maker knew them.
  std::optional<ExamWindowFacts> facts;
  // The outbox's name for the call, when its maker knew it.
  std::optional<std::string> storedCall;
  // The exam-window rule's answer, once the sensor-data path has asked it; the outbox does not ask again.
  std::optional<ExamWindowVerdict> examWindow;

  // The complete request for `endpoint` to the backend of `settings`; none when its address cannot be
  // formed. Neither logs nor sends.
  static std::optional<URLRequest> make(const Settings& settings, const Requestable& endpoint);
  // The address make() gives `endpoint`, formed without its body; none when it cannot be formed.
  static std::optional<std::string> address(const Settings& settings, const Requestable& endpoint);

  // `facts`, else the "Token" and "TimeStamp" texts read from the body (a request read back from a file or
  // built by hand); none unless the body has both texts.
  std::optional<ExamWindowFacts> examWindowFacts() const;
  // `storedCall`, else the stored name of the address's last path component (a request read back from a
  // file or built by hand); none for a call the outbox does not keep.
  std::optional<std::string> storedCallName() const;

  // Case-insensitive, as HTTP header names are.
  std::optional<std::string> headerValue(std::string_view name) const;
  // Replaces every field of that name.
  void setHeader(std::string name, std::string value);

  // The path of the address ("/mac/api/addClipboard"), or none without a parsable address.
  std::optional<std::string> path() const;
  // The last component of the address's path ("addClipboard"), or none.
  std::optional<std::string> lastPathComponent() const;

  // Field by field; header names and their order count as written.
  friend bool operator==(const URLRequest&, const URLRequest&) = default;
};

// The "Token" and "TimeStamp" texts of a JSON body, as URLRequest::examWindowFacts reads them.
std::optional<ExamWindowFacts> examWindowFactsIn(std::string_view body);

}  // namespace qv
