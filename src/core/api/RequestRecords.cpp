#include "core/api/RequestRecords.h"

#include <cstdint>
#include <cstring>

#include "core/api/Base64.h"

namespace qv {
namespace {

using oj = nlohmann::ordered_json;

// Whether the JSON encoder writes `text` unchanged between quotes: no control character, quote,
// backslash or byte above 0x7F. Eight bytes at a time; each test below is exact for "any byte in the word".
bool needsNoEscaping(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t flagged = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // High bit set, or (without it) below 0x20, or a quote, or a backslash.
    flagged |= (w & highs) | ((w - ones * 0x20) & ~w & highs) | hasZeroByte(w ^ (ones * '"')) |
               hasZeroByte(w ^ (ones * '\\'));
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    flagged |= (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') ? 1 : 0;
  }
  return flagged == 0;
}

// Appends `text` as a JSON string, byte for byte as the encoder writes it.
void appendString(std::string& out, std::string_view text) {
  if (needsNoEscaping(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += oj(std::string(text)).dump(-1, ' ', false, oj::error_handler_t::replace);
}

// The session token and time stamp that begin every monitoring record.
template <class Record>
oj stamped(const Record& r) {
  return oj{{"Token", r.token}, {"TimeStamp", r.timestamp}};
}

}  // namespace

ParameterIn ParameterIn::make(const OperatingSystemVersion& os) {
  ParameterIn p;
  p.operatingSystem =
      "macOS: " + std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.patch);
  p.virtualized = eVirtualMachineType::none;
  p.clientType = eClientType::mac;
  p.clientVersion = versionNumber();
  return p;
}

SignIn SignIn::make(std::string user, std::string password) {
  return make(std::move(user), std::move(password), OperatingSystemVersion::current());
}

SignIn SignIn::make(std::string user, std::string password, const OperatingSystemVersion& os) {
  SignIn s;
  s.username = std::move(user);
  s.password = std::move(password);
  s.parameterIn = ParameterIn::make(os);
  return s;
}

SignOut SignOut::make(std::string token, eSignOutMethod state, const std::vector<std::string>& metadata) {
  SignOut s;
  s.token = std::move(token);
  s.state = state;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    s.metadata.push_back(MetaData{static_cast<std::int64_t>(i), metadata[i]});
  }
  return s;
}

void to_json(oj& j, const CheckVersion& r) {
  j = oj{{"Version", r.version}, {"Type", toNumber(r.type)}};
}

void to_json(oj& j, const GetRequirement& r) {
  j = oj{{"Type", toNumber(r.type)}};
}

void to_json(oj& j, const Echo& r) {
  j = oj{{"Text", r.text}};
}

void to_json(oj& j, const HeartBeat& r) {
  j = oj{{"Token", r.token}};
}

void to_json(oj& j, const Logout& r) {
  j = oj{{"id_token", r.IDToken}};
}

void to_json(oj& j, const TokenExchange& r) {
  j = oj{{"code", r.code}, {"sessions_state", r.sessionsState}, {"state", r.state}};
}

void to_json(oj& j, const ParameterIn& r) {
  j = oj{{"OperatingSystem", r.operatingSystem},
         {"Virtualized", toNumber(r.virtualized)},
         {"ClientType", toNumber(r.clientType)},
         {"ClientVersion", r.clientVersion}};
}

void to_json(oj& j, const SignIn& r) {
  j = oj{{"Code", r.code}, {"Username", r.username}, {"Password", r.password}, {"Context", r.parameterIn}};
}

void to_json(oj& j, const MetaData& r) {
  j = oj{{"Count", r.count}, {"Message", r.message}};
}

void to_json(oj& j, const SignOut& r) {
  j = oj{{"Token", r.token}, {"Action", toNumber(r.state)}, {"Metadata", oj::array()}};
  for (const auto& m : r.metadata) j["Metadata"].push_back(m);
}

void to_json(oj& j, const SaveSessionLog& r) {
  j = oj{{"Token", r.token}, {"Data", r.data}, {"Append", r.append}};
}

void to_json(oj& j, const GetExamInformation& r) {
  j = stamped(r);
}

void to_json(oj& j, const OsPermissions& r) {
  j = stamped(r);
  j["Value"] = r.value;
}

void to_json(oj& j, const AddNetwork& r) {
  j = stamped(r);
  j["Data"] = r.data;
}

void to_json(oj& j, const AddProcess& r) {
  j = stamped(r);
  j["Data"] = r.data;
}

void to_json(oj& j, const AddClipboard& r) {
  j = stamped(r);
  j["Format"] = toNumber(r.format);
  j["Data"] = r.data;
}

void to_json(oj& j, const AddFrontApp& r) {
  j = stamped(r);
  j["Type"] = toNumber(r.type);
  j["Name"] = r.name;
  if (r.document) j["Document"] = *r.document;
}

void to_json(oj& j, const AddScreenShot& r) {
  j = stamped(r);
  j["ScreenNumber"] = r.screenNumber;
  j["Data"] = r.data;
}

namespace {

// Everything of a screenshot's body before the text of its image: `"Data":` is last.
std::string screenShotHead(const std::string& token, const std::string& timestamp,
                           std::int64_t screenNumber) {
  std::string head = "{\"Token\":";
  appendString(head, token);
  head += ",\"TimeStamp\":";
  appendString(head, timestamp);
  head += ",\"ScreenNumber\":";
  head += std::to_string(screenNumber);
  head += ",\"Data\":";
  return head;
}

}  // namespace

std::optional<std::string> encodeBody(const AddScreenShot& r) {
  try {
    const std::string head = screenShotHead(r.token, r.timestamp, r.screenNumber);
    std::string out;
    out.reserve(head.size() + r.data.size() + 3);
    out += head;
    appendString(out, r.data);
    out += '}';
    return out;
  } catch (const oj::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> encodeBody(const AddScreenShotJpeg& r) {
  try {
    const std::string head = screenShotHead(r.token, r.timestamp, r.screenNumber);
    const std::size_t textSize = base64EncodedSize(r.jpeg.size());
    std::string out;
    out.reserve(head.size() + textSize + 3);
    out += head;
    out += '"';
    const std::size_t at = out.size();
    out.resize(at + textSize);
    base64EncodeTo(std::string_view(reinterpret_cast<const char*>(r.jpeg.data()), r.jpeg.size()),
                   out.data() + at);
    out += "\"}";
    return out;
  } catch (const oj::exception&) {
    return std::nullopt;
  }
}

void to_json(oj& j, const AddKeystroke& r) {
  j = stamped(r);
  j["KeyCount"] = r.keyCount;
  j["PasteCount"] = r.pasteCount;
  j["WindowSeconds"] = r.windowSeconds;
}

void to_json(oj& j, const AddNotification& r) {
  j = stamped(r);
  j["Message"] = r.message;
  j["Type"] = r.type;
}

}  // namespace qv
