#pragma once

#include <string>
#include <string_view>

namespace qv {

// The web engine's error domains by name, as its loading information tells them.
inline constexpr std::string_view kPageErrorDomains[] = {
    "NoErrorDomain",   "InternalErrorDomain", "ConnectionErrorDomain", "CertificateErrorDomain",
    "HttpErrorDomain", "FtpErrorDomain",      "DnsErrorDomain",        "HttpStatusCodeDomain"};

// `domain` when it is one of kPageErrorDomains, else "UnknownErrorDomain".
std::string knownPageErrorDomain(std::string_view domain);

// What the student reads when a login page fails to load: a Danish sentence for the kind of failure.
// The engine's own error (its domain and Chromium's net error code) goes only to the log.
std::string pageErrorText(std::string_view domain, int code);

}  // namespace qv
