#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webview/LoadErrorText.h"

namespace qv {
namespace {

using Domain = QWebEngineLoadingInfo::ErrorDomain;

TEST(LoadErrorTextTest, EachKindOfFailureHasItsDanishSentenceAndNoEngineCode) {
  const std::string offline = "Ingen internetforbindelse. Tjek netværket og prøv igen.";
  const std::string notFound = "Login-sidens server kunne ikke findes. Tjek netværket og prøv igen.";
  const std::string refused = "Forbindelsen til login-siden blev afvist eller afbrudt. Prøv igen om lidt.";
  const std::string timedOut = "Login-siden svarede ikke i tide. Prøv igen om lidt.";
  const std::string certificate =
      "Login-siden kan ikke vises, fordi dens certifikat ikke er til at stole på. Skolens netværk filtrerer "
      "måske trafikken.";
  const std::string otherProgram = "Linket kan ikke åbnes under login: det hører til et andet program.";
  const std::string general =
      "Login-siden kunne ikke vises. Prøv igen om lidt. Fortsætter problemet, så kontakt Quorvantis.";
  struct Case {
    const char* engine;  // Chromium's name, for the trace
    Domain domain;
    int code;
    const std::string& text;
  };
  const std::vector<Case> cases = {
      {"ERR_INTERNET_DISCONNECTED", Domain::ConnectionErrorDomain, -106, offline},
      {"ERR_NETWORK_CHANGED", Domain::InternalErrorDomain, -21, offline},
      {"ERR_ADDRESS_UNREACHABLE", Domain::ConnectionErrorDomain, -109, offline},
      {"ERR_NAME_NOT_RESOLVED", Domain::ConnectionErrorDomain, -105, notFound},
      {"ERR_NAME_RESOLUTION_FAILED", Domain::ConnectionErrorDomain, -137, notFound},
      {"ERR_DNS_TIMED_OUT", Domain::DnsErrorDomain, -803, notFound},
      {"ERR_CONNECTION_REFUSED", Domain::ConnectionErrorDomain, -102, refused},
      {"ERR_CONNECTION_RESET", Domain::ConnectionErrorDomain, -101, refused},
      {"ERR_CONNECTION_CLOSED", Domain::ConnectionErrorDomain, -100, refused},
      {"ERR_EMPTY_RESPONSE", Domain::HttpErrorDomain, -324, refused},
      {"ERR_TIMED_OUT", Domain::InternalErrorDomain, -7, timedOut},
      {"ERR_CONNECTION_TIMED_OUT", Domain::ConnectionErrorDomain, -118, timedOut},
      {"ERR_CERT_AUTHORITY_INVALID", Domain::CertificateErrorDomain, -202, certificate},
      {"ERR_CERT_DATE_INVALID", Domain::CertificateErrorDomain, -201, certificate},
      {"ERR_DISALLOWED_URL_SCHEME", Domain::InternalErrorDomain, -301, otherProgram},
      {"ERR_UNKNOWN_URL_SCHEME", Domain::HttpErrorDomain, -302, otherProgram},
      {"ERR_SSL_PROTOCOL_ERROR", Domain::ConnectionErrorDomain, -107, general},
      {"ERR_FAILED", Domain::InternalErrorDomain, -2, general},
      {"no code", Domain::NoErrorDomain, 0, general},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::string text = loadErrorText(c.domain, c.code);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find("ERR_"), std::string::npos);
    EXPECT_EQ(text.find(std::to_string(c.code)), std::string::npos);
  }
}

}  // namespace
}  // namespace qv
