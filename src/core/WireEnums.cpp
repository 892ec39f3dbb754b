#include "core/WireEnums.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace qv {

std::string description(SignInStatus v, std::string_view webSiteHost) {
  switch (v) {
    case SignInStatus::ok:
      return "Ok";
    case SignInStatus::okAlreadySignedIn:
      return "Ok \u2013 Elev er allerede tilmeldt (ved genstart af klient indenfor eksamens perioden)";
    case SignInStatus::studentNotFound:
      return "Elev ikke fundet (brugernavn eller adgangskode er ugyldig)";
    case SignInStatus::examNotFound:
      return "Eksamens kode ikke fundet";
    case SignInStatus::examIsOver:
      return "Eksamen er afsluttet";
    case SignInStatus::invalidAdmission:
      return "Tilmelding kan kun ske på samme dato som eksamen er berammet";
    case SignInStatus::admissionExpired:
      return "Tilmeldingsfrist er overskredet";
    case SignInStatus::examCancelled:
      return "Eksamen er slettet";
    case SignInStatus::noAvailableExamToday:
      return "Elev er ikke tilmeldt eksamen i dag. Login kun muligt på eksamensdagen";
    case SignInStatus::clientVersionInvalid:
    case SignInStatus::clientVersionNotAllowed:
      return "Klient version ikke tilladt (download nyere version på " + std::string(webSiteHost) + ")";
    case SignInStatus::parameterInDataInvalid:
      return "ParameterIn kunne ikke de-serialiseres";
    case SignInStatus::noClientConfiguration:
      return "Klient konfiguration kunne ikke hentes";
    case SignInStatus::unknowError:
      return "Der er sket en ukendt fejl, login ikke muligt";
    case SignInStatus::invalidToken:
      return "Ugyldigt token";
  }
  return description(SignInStatus::unknowError, webSiteHost);
}

SignInStatus signInStatusFromJson(const nlohmann::json& value) {
  std::optional<SignInStatus> status;
  if (value.is_number_unsigned()) {
    // Above INT64_MAX no case can match; reading it as signed would wrap it around.
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX))
      status = fromNumber<SignInStatus>(static_cast<std::int64_t>(n));
  } else if (value.is_number_integer()) {
    status = fromNumber<SignInStatus>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    // 13.0 is still an integer; 13.5 is not.
    const double d = value.get<double>();
    if (d > -1e15 && d < 1e15 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
      status = fromNumber<SignInStatus>(static_cast<std::int64_t>(d));
    }
  }
  return status.value_or(SignInStatus::unknowError);
}

}  // namespace qv
