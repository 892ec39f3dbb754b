#include "core/WireEnums.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/Settings.h"

namespace qv {

namespace {

template <class E, std::size_t N>
std::optional<E> lookUp(std::int64_t n, const E (&cases)[N]) {
  for (E c : cases) {
    if (static_cast<std::int64_t>(c) == n) return c;
  }
  return std::nullopt;
}

constexpr SignInStatus kSignInStatuses[] = {
    SignInStatus::ok,
    SignInStatus::okAlreadySignedIn,
    SignInStatus::studentNotFound,
    SignInStatus::examNotFound,
    SignInStatus::examIsOver,
    SignInStatus::invalidAdmission,
    SignInStatus::admissionExpired,
    SignInStatus::examCancelled,
    SignInStatus::noAvailableExamToday,
    SignInStatus::clientVersionInvalid,
    SignInStatus::parameterInDataInvalid,
    SignInStatus::noClientConfiguration,
    SignInStatus::unknowError,
    SignInStatus::invalidToken,
    SignInStatus::clientVersionNotAllowed,
};
constexpr eClientType kClientTypes[] = {eClientType::unknown, eClientType::windows, eClientType::mac,
                                        eClientType::linuxOS, eClientType::chromebook};
constexpr eSignOutMethod kSignOutMethods[] = {eSignOutMethod::userChoice, eSignOutMethod::examEnded};
constexpr eDataFormat kDataFormats[] = {eDataFormat::none,  eDataFormat::text,     eDataFormat::image,
                                        eDataFormat::audio, eDataFormat::fileList, eDataFormat::stringList,
                                        eDataFormat::rtf,   eDataFormat::csv};
constexpr eApplicationType kApplicationTypes[] = {eApplicationType::none, eApplicationType::application,
                                                  eApplicationType::browser};
constexpr eVirtualMachineType kVirtualMachineTypes[] = {
    eVirtualMachineType::none, eVirtualMachineType::VMWare, eVirtualMachineType::virtualPC,
    eVirtualMachineType::virtualBox, eVirtualMachineType::parallels};
constexpr MessageType kMessageTypes[] = {MessageType::success, MessageType::error, MessageType::loading};

}  // namespace

int toNumber(SignInStatus v) {
  return static_cast<int>(v);
}
int toNumber(eClientType v) {
  return static_cast<int>(v);
}
int toNumber(eSignOutMethod v) {
  return static_cast<int>(v);
}
int toNumber(eDataFormat v) {
  return static_cast<int>(v);
}
int toNumber(eApplicationType v) {
  return static_cast<int>(v);
}
int toNumber(eVirtualMachineType v) {
  return static_cast<int>(v);
}
int toNumber(MessageType v) {
  return static_cast<int>(v);
}

std::optional<SignInStatus> signInStatusFromNumber(std::int64_t n) {
  return lookUp(n, kSignInStatuses);
}
std::optional<eClientType> clientTypeFromNumber(std::int64_t n) {
  return lookUp(n, kClientTypes);
}
std::optional<eSignOutMethod> signOutMethodFromNumber(std::int64_t n) {
  return lookUp(n, kSignOutMethods);
}
std::optional<eDataFormat> dataFormatFromNumber(std::int64_t n) {
  return lookUp(n, kDataFormats);
}
std::optional<eApplicationType> applicationTypeFromNumber(std::int64_t n) {
  return lookUp(n, kApplicationTypes);
}
std::optional<eVirtualMachineType> virtualMachineTypeFromNumber(std::int64_t n) {
  return lookUp(n, kVirtualMachineTypes);
}
std::optional<MessageType> messageTypeFromNumber(std::int64_t n) {
  return lookUp(n, kMessageTypes);
}

std::string description(SignInStatus v) {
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
      return "Klient version ikke tilladt (download nyere version på " + Settings::current().webSiteHost +
             ")";
    case SignInStatus::parameterInDataInvalid:
      return "ParameterIn kunne ikke de-serialiseres";
    case SignInStatus::noClientConfiguration:
      return "Klient konfiguration kunne ikke hentes";
    case SignInStatus::unknowError:
      return "Der er sket en ukendt fejl, login ikke muligt";
    case SignInStatus::invalidToken:
      return "Ugyldigt token";
  }
  return description(SignInStatus::unknowError);
}

SignInStatus signInStatusFromJson(const nlohmann::json& value) {
  std::optional<SignInStatus> status;
  if (value.is_number_unsigned()) {
    // Above INT64_MAX no case can match; reading it as signed would wrap it around.
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX))
      status = signInStatusFromNumber(static_cast<std::int64_t>(n));
  } else if (value.is_number_integer()) {
    status = signInStatusFromNumber(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    // 13.0 is still an integer; 13.5 is not.
    const double d = value.get<double>();
    if (d > -1e15 && d < 1e15 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
      status = signInStatusFromNumber(static_cast<std::int64_t>(d));
    }
  }
  return status.value_or(SignInStatus::unknowError);
}

void to_json(nlohmann::json& j, SignInStatus v) {
  j = toNumber(v);
}
void to_json(nlohmann::json& j, eClientType v) {
  j = toNumber(v);
}
void to_json(nlohmann::json& j, eSignOutMethod v) {
  j = toNumber(v);
}
void to_json(nlohmann::json& j, eDataFormat v) {
  j = toNumber(v);
}
void to_json(nlohmann::json& j, eApplicationType v) {
  j = toNumber(v);
}
void to_json(nlohmann::json& j, eVirtualMachineType v) {
  j = toNumber(v);
}
void to_json(nlohmann::json& j, MessageType v) {
  j = toNumber(v);
}

}  // namespace qv
