#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Formats.h"
#include "core/WireEnums.h"

namespace qv {

// The JSON bodies of the backend calls. Each encodes as one object whose members are written in the
// order of the fields below; `token` is the session token when the record was built and `timestamp` an
// upload time stamp (formatUpload) of the moment reported.

struct CheckVersion {
  std::string version;
  eClientType type = eClientType::mac;
};

struct GetRequirement {
  eClientType type = eClientType::mac;
};

struct Echo {
  std::string text;
};

struct HeartBeat {
  std::string token;
};

// Identity-login call: lower-case keys.
struct Logout {
  std::string IDToken;
};

// Identity-login call: lower-case keys.
struct TokenExchange {
  std::string code;
  std::string sessionsState;
  std::string state;
};

// The description of the client inside a sign-in.
struct ParameterIn {
  std::string operatingSystem;  // "macOS: " + major.minor.patch of the running system
  eVirtualMachineType virtualized = eVirtualMachineType::none;
  eClientType clientType = eClientType::mac;
  std::string clientVersion;

  // This client on a system of version `os`.
  static ParameterIn make(const OperatingSystemVersion& os);
};

struct SignIn {
  std::string code;
  std::string username;
  std::string password;
  ParameterIn parameterIn;  // written as "Context"

  // An empty code and this client on the running system.
  static SignIn make(std::string user, std::string password);
  static SignIn make(std::string user, std::string password, const OperatingSystemVersion& os);
};

struct MetaData {
  std::int64_t count = 0;
  std::string message;
};

struct SignOut {
  std::string token;
  eSignOutMethod state = eSignOutMethod::userChoice;  // written as "Action"
  std::vector<MetaData> metadata;

  // The current session token; one numbered entry per text.
  static SignOut make(std::string token, eSignOutMethod state, const std::vector<std::string>& metadata);
};

struct SaveSessionLog {
  std::string token;
  std::string data;
  bool append = true;
};

struct GetExamInformation {
  std::string token;
  std::string timestamp;
};

struct OsPermissions {
  std::string token;
  std::string timestamp;
  std::int64_t value = 0;  // the permission mask; a set bit means denied
};

struct AddNetwork {
  std::string token;
  std::string timestamp;
  std::string data;
};

struct AddProcess {
  std::string token;
  std::string timestamp;
  std::string data;
};

struct AddClipboard {
  std::string token;
  std::string timestamp;
  eDataFormat format = eDataFormat::none;
  std::string data;  // Base64
};

struct AddFrontApp {
  std::string token;
  std::string timestamp;
  eApplicationType type = eApplicationType::none;
  std::string name;
  std::optional<std::string> document;  // left out of the object when absent
};

struct AddScreenShot {
  std::string token;
  std::string timestamp;
  std::int64_t screenNumber = 1;
  std::string data;  // Base64 JPEG
};

// A screenshot whose image is still its JPEG bytes: the body gets the Base64 of the image written straight
// into it, with no Base64 text of its own in between. The bytes are borrowed: they must outlive the making
// of the request.
struct AddScreenShotJpeg {
  std::string token;
  std::string timestamp;
  std::int64_t screenNumber = 1;
  std::span<const std::uint8_t> jpeg;
};

struct AddKeystroke {
  std::string token;
  std::string timestamp;
  std::int64_t keyCount = 0;
  std::int64_t pasteCount = 0;
  std::int64_t windowSeconds = 1;
};

struct AddNotification {
  std::string token;
  std::string timestamp;
  std::string message;
  std::int64_t type = 0;  // 3 monitoring interrupted, 4 monitoring resumed
};

void to_json(nlohmann::ordered_json& j, const CheckVersion& r);
void to_json(nlohmann::ordered_json& j, const GetRequirement& r);
void to_json(nlohmann::ordered_json& j, const Echo& r);
void to_json(nlohmann::ordered_json& j, const HeartBeat& r);
void to_json(nlohmann::ordered_json& j, const Logout& r);
void to_json(nlohmann::ordered_json& j, const TokenExchange& r);
void to_json(nlohmann::ordered_json& j, const ParameterIn& r);
void to_json(nlohmann::ordered_json& j, const SignIn& r);
void to_json(nlohmann::ordered_json& j, const MetaData& r);
void to_json(nlohmann::ordered_json& j, const SignOut& r);
void to_json(nlohmann::ordered_json& j, const SaveSessionLog& r);
void to_json(nlohmann::ordered_json& j, const GetExamInformation& r);
void to_json(nlohmann::ordered_json& j, const OsPermissions& r);
void to_json(nlohmann::ordered_json& j, const AddNetwork& r);
void to_json(nlohmann::ordered_json& j, const AddProcess& r);
void to_json(nlohmann::ordered_json& j, const AddClipboard& r);
void to_json(nlohmann::ordered_json& j, const AddFrontApp& r);
void to_json(nlohmann::ordered_json& j, const AddScreenShot& r);
void to_json(nlohmann::ordered_json& j, const AddKeystroke& r);
void to_json(nlohmann::ordered_json& j, const AddNotification& r);

// The JSON text of a record (invalid UTF-8 in a text is replaced, never thrown); none when it cannot be
// encoded.
template <class Record>
std::optional<std::string> encodeBody(const Record& record) {
  try {
    nlohmann::ordered_json j = record;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
}

// The screenshot's body written directly: its Base64 image is most of a megabyte of text that needs no
// escaping, which the general encoder would still inspect character by character. The same bytes as the
// general encoder gives.
std::optional<std::string> encodeBody(const AddScreenShot& record);
// The same bytes as the record with the image's Base64 as its data; the body's size reserved at once.
std::optional<std::string> encodeBody(const AddScreenShotJpeg& record);

}  // namespace qv
