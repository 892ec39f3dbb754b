#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Closed sets of values that travel as JSON integers. The numbers are the protocol, gaps included.

// Result of a sign-in (there is no 9).
enum class SignInStatus : int {
  ok = 0,
  okAlreadySignedIn = 1,
  studentNotFound = 2,
  examNotFound = 3,
  examIsOver = 4,
  invalidAdmission = 5,
  admissionExpired = 6,
  examCancelled = 7,
  noAvailableExamToday = 8,
  clientVersionInvalid = 10,
  parameterInDataInvalid = 11,
  noClientConfiguration = 12,
  unknowError = 13,
  invalidToken = 103,
  clientVersionNotAllowed = 107,
};

enum class eClientType : int { unknown = 0, windows = 1, mac = 2, linuxOS = 3, chromebook = 4 };

// Why the client signs out (no 0 or 1).
enum class eSignOutMethod : int { userChoice = 2, examEnded = 3 };

// Kind of clipboard content.
enum class eDataFormat : int {
  none = 0,
  text = 1,
  image = 2,
  audio = 3,
  fileList = 4,
  stringList = 5,
  rtf = 6,
  csv = 7,
};

// Kind of front application.
enum class eApplicationType : int { none = 0, application = 1, browser = 2 };

// Virtual machine kinds as single bits.
enum class eVirtualMachineType : int { none = 0, VMWare = 1, virtualPC = 2, virtualBox = 4, parallels = 8 };

// Icon of the message page (the "icon" query item); never sent to the backend.
enum class MessageType : int { success = 0, error = 1, loading = 2 };

// Every case of each enumeration, in protocol order.
template <class E>
struct WireCases;
template <>
struct WireCases<SignInStatus> {
  static constexpr SignInStatus all[] = {SignInStatus::ok,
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
                                         SignInStatus::clientVersionNotAllowed};
};
template <>
struct WireCases<eClientType> {
  static constexpr eClientType all[] = {eClientType::unknown, eClientType::windows, eClientType::mac,
                                        eClientType::linuxOS, eClientType::chromebook};
};
template <>
struct WireCases<eSignOutMethod> {
  static constexpr eSignOutMethod all[] = {eSignOutMethod::userChoice, eSignOutMethod::examEnded};
};
template <>
struct WireCases<eDataFormat> {
  static constexpr eDataFormat all[] = {eDataFormat::none,  eDataFormat::text,     eDataFormat::image,
                                        eDataFormat::audio, eDataFormat::fileList, eDataFormat::stringList,
                                        eDataFormat::rtf,   eDataFormat::csv};
};
template <>
struct WireCases<eApplicationType> {
  static constexpr eApplicationType all[] = {eApplicationType::none, eApplicationType::application,
                                             eApplicationType::browser};
};
template <>
struct WireCases<eVirtualMachineType> {
  static constexpr eVirtualMachineType all[] = {
      eVirtualMachineType::none, eVirtualMachineType::VMWare, eVirtualMachineType::virtualPC,
      eVirtualMachineType::virtualBox, eVirtualMachineType::parallels};
};
template <>
struct WireCases<MessageType> {
  static constexpr MessageType all[] = {MessageType::success, MessageType::error, MessageType::loading};
};

template <class E>
concept WireEnum = requires {
  WireCases<E>::all;
};

// The number of a case.
template <WireEnum E>
constexpr int toNumber(E v) {
  return static_cast<int>(v);
}

// The case of a number; none when no case has it (fromNumber<eDataFormat>(7)).
template <WireEnum E>
constexpr std::optional<E> fromNumber(std::int64_t n) {
  for (E c : WireCases<E>::all) {
    if (static_cast<std::int64_t>(c) == n) return c;
  }
  return std::nullopt;
}

// Each case is written as a bare JSON integer.
template <WireEnum E>
void to_json(nlohmann::json& j, E v) {
  j = toNumber(v);
}

// Danish description of a sign-in result; the two version cases name `webSiteHost`.
std::string description(SignInStatus v, std::string_view webSiteHost);

// The sign-in answer's "result" value: missing, not an integer or an unknown number gives unknowError.
SignInStatus signInStatusFromJson(const nlohmann::json& value);

}  // namespace qv
