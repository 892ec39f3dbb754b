#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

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

// The number of a case.
int toNumber(SignInStatus v);
int toNumber(eClientType v);
int toNumber(eSignOutMethod v);
int toNumber(eDataFormat v);
int toNumber(eApplicationType v);
int toNumber(eVirtualMachineType v);
int toNumber(MessageType v);

// The case of a number; none when no case has it.
std::optional<SignInStatus> signInStatusFromNumber(std::int64_t n);
std::optional<eClientType> clientTypeFromNumber(std::int64_t n);
std::optional<eSignOutMethod> signOutMethodFromNumber(std::int64_t n);
std::optional<eDataFormat> dataFormatFromNumber(std::int64_t n);
std::optional<eApplicationType> applicationTypeFromNumber(std::int64_t n);
std::optional<eVirtualMachineType> virtualMachineTypeFromNumber(std::int64_t n);
std::optional<MessageType> messageTypeFromNumber(std::int64_t n);

// Generic form of the above: fromNumber<eDataFormat>(7).
template <class E>
std::optional<E> fromNumber(std::int64_t n);
template <>
inline std::optional<SignInStatus> fromNumber<SignInStatus>(std::int64_t n) {
  return signInStatusFromNumber(n);
}
template <>
inline std::optional<eClientType> fromNumber<eClientType>(std::int64_t n) {
  return clientTypeFromNumber(n);
}
template <>
inline std::optional<eSignOutMethod> fromNumber<eSignOutMethod>(std::int64_t n) {
  return signOutMethodFromNumber(n);
}
template <>
inline std::optional<eDataFormat> fromNumber<eDataFormat>(std::int64_t n) {
  return dataFormatFromNumber(n);
}
template <>
inline std::optional<eApplicationType> fromNumber<eApplicationType>(std::int64_t n) {
  return applicationTypeFromNumber(n);
}
template <>
inline std::optional<eVirtualMachineType> fromNumber<eVirtualMachineType>(std::int64_t n) {
  return virtualMachineTypeFromNumber(n);
}
template <>
inline std::optional<MessageType> fromNumber<MessageType>(std::int64_t n) {
  return messageTypeFromNumber(n);
}

// Danish description of a sign-in result; the two version cases name the web site host from Settings.
std::string description(SignInStatus v);

// The sign-in answer's "result" value: missing, not an integer or an unknown number gives unknowError.
SignInStatus signInStatusFromJson(const nlohmann::json& value);

// Each case is written as a bare JSON integer.
void to_json(nlohmann::json& j, SignInStatus v);
void to_json(nlohmann::json& j, eClientType v);
void to_json(nlohmann::json& j, eSignOutMethod v);
void to_json(nlohmann::json& j, eDataFormat v);
void to_json(nlohmann::json& j, eApplicationType v);
void to_json(nlohmann::json& j, eVirtualMachineType v);
void to_json(nlohmann::json& j, MessageType v);

}  // namespace qv
