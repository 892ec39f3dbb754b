#pragma once

#include <string>

namespace qv {

// A failure of the HTTPS transport itself (no usable HTTP exchange), with the platform's URL-loading
// error codes so that callers can tell the kinds apart.
struct URLError {
  static constexpr const char* kDomain = "NSURLErrorDomain";

  static constexpr int unknown = -1;
  static constexpr int cancelled = -999;
  static constexpr int badURL = -1000;
  static constexpr int timedOut = -1001;
  static constexpr int unsupportedURL = -1002;
  static constexpr int cannotFindHost = -1003;
  static constexpr int cannotConnectToHost = -1004;
  static constexpr int networkConnectionLost = -1005;
  static constexpr int dnsLookupFailed = -1006;
  static constexpr int badServerResponse = -1011;
  static constexpr int notConnectedToInternet = -1009;
  static constexpr int dataLengthExceedsMaximum = -1103;
  static constexpr int secureConnectionFailed = -1200;
  static constexpr int serverCertificateHasBadDate = -1201;
  static constexpr int serverCertificateUntrusted = -1202;

  int code = unknown;
  std::string description;  // for developers; never shown to the student
};

}  // namespace qv
