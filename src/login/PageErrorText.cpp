#include "login/PageErrorText.h"

namespace qv {
namespace {

// Chromium's net error codes (net/base/net_error_list.h) that tell the student something of use.
enum NetError : int {
  kTimedOut = -7,
  kNetworkChanged = -21,
  kConnectionClosed = -100,
  kConnectionReset = -101,
  kConnectionRefused = -102,
  kConnectionAborted = -103,
  kConnectionFailed = -104,
  kNameNotResolved = -105,
  kInternetDisconnected = -106,
  kAddressUnreachable = -109,
  kConnectionTimedOut = -118,
  kNameResolutionFailed = -137,
  kDisallowedUrlScheme = -301,
  kUnknownUrlScheme = -302,
  kEmptyResponse = -324,
};

}  // namespace

std::string knownPageErrorDomain(std::string_view domain) {
  for (std::string_view known : kPageErrorDomains) {
    if (domain == known) return std::string(known);
  }
  return "UnknownErrorDomain";
}

std::string pageErrorText(std::string_view domain, int code) {
  if (domain == "CertificateErrorDomain") {
    return "Login-siden kan ikke vises, fordi dens certifikat ikke er til at stole på. Skolens netværk "
           "filtrerer måske trafikken.";
  }
  if (domain == "DnsErrorDomain") code = kNameNotResolved;
  switch (code) {
    case kInternetDisconnected:
    case kNetworkChanged:
    case kAddressUnreachable:
      return "Ingen internetforbindelse. Tjek netværket og prøv igen.";
    case kNameNotResolved:
    case kNameResolutionFailed:
      return "Login-sidens server kunne ikke findes. Tjek netværket og prøv igen.";
    case kConnectionRefused:
    case kConnectionReset:
    case kConnectionClosed:
    case kConnectionAborted:
    case kConnectionFailed:
    case kEmptyResponse:
      return "Forbindelsen til login-siden blev afvist eller afbrudt. Prøv igen om lidt.";
    case kTimedOut:
    case kConnectionTimedOut:
      return "Login-siden svarede ikke i tide. Prøv igen om lidt.";
    case kDisallowedUrlScheme:
    case kUnknownUrlScheme:
      return "Linket kan ikke åbnes under login: det hører til et andet program.";
    default:
      return "Login-siden kunne ikke vises. Prøv igen om lidt. Fortsætter problemet, så kontakt Quorvantis.";
  }
}

}  // namespace qv
