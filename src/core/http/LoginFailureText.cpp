#include "core/http/LoginFailureText.h"

#include "core/api/TextTrim.h"

namespace qv {
namespace {

const std::string kTryAgain = "Prøv igen om lidt. Fortsætter problemet, så kontakt Quorvantis";

std::string forStatus(int status) {
  const std::string s = std::to_string(status);
  if (status == 401 || status == 403)
    return "Klienten blev afvist af Quorvantis-serveren (HTTP " + s + "). Kontakt Quorvantis.";
  if (status >= 500 && status <= 599)
    return "Quorvantis-serveren har problemer lige nu (HTTP " + s + "). " + kTryAgain + ".";
  if (status == -1 || (status >= 200 && status <= 299)) {
    return "Tomt svar fra Quorvantis-serveren. Prøv igen om lidt. Fortsætter problemet, så kontakt "
           "Quorvantis.";
  }
  return "Login fejlede (HTTP " + s + "). " + kTryAgain + ".";
}

std::string forURLError(int code) {
  const std::string c = std::to_string(code);
  switch (code) {
    case -1020:
    case URLError::notConnectedToInternet:
    case URLError::networkConnectionLost:
      return "Ingen internetforbindelse. Tjek netværket og prøv igen.";
    case URLError::dnsLookupFailed:
    case URLError::cannotConnectToHost:
    case URLError::cannotFindHost:
      return "Kunne ikke komme i forbindelse med Quorvantis-serveren (fejl " + c +
             "). Netværket eller en firewall blokerer måske forbindelsen.";
    case URLError::timedOut:
      return "Quorvantis-serveren svarede ikke i tide. Prøv igen om lidt. Fortsætter problemet, så kontakt "
             "Quorvantis.";
    default:
      break;
  }
  if (code >= -1205 && code <= -1200) {
    return "Sikker forbindelse til Quorvantis-serveren kunne ikke oprettes (fejl " + c +
           "). Skolens netværk filtrerer måske trafikken.";
  }
  return "Netværksfejl (" + c + "). " + kTryAgain + ".";
}

}  // namespace

std::string loginFailureText(const ClientError& error) {
  if (const auto* backend = std::get_if<BackendError>(&error)) {
    std::string message = trimmingWhitespaceAndNewlines(backend->message);
    if (message.empty()) message = "Login fejlede";
    return message + " (kode " + std::to_string(backend->result) + ")";
  }
  if (const auto* status = std::get_if<HTTPStatusError>(&error)) return forStatus(status->status);
  if (std::holds_alternative<DecodingError>(error)) {
    return "Svaret fra Quorvantis-serveren kunne ikke læses. Kontakt Quorvantis.";
  }
  if (const auto* other = std::get_if<OtherError>(&error)) {
    if (other->domain != URLError::kDomain) {
      return "Der er sket en ukendt fejl, login ikke muligt (" + other->domain + " " +
             std::to_string(other->code) + ").";
    }
    return forURLError(other->code);
  }
  return forURLError(std::get<URLError>(error).code);
}

}  // namespace qv
