#include "platform/linux/DmiHardwareIdentifier.h"

#include <cctype>
#include <fstream>

namespace qv::platform::dmi {
namespace {

// Both files hold one short line; anything longer is not what we look for.
constexpr std::size_t kMaxBytes = 128;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxBytes) return std::nullopt;
  text.resize(got);
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

DmiHardwareIdentifier::DmiHardwareIdentifier(std::filesystem::path productUuid,
                                             std::filesystem::path machineId)
    : productUuid_(std::move(productUuid)), machineId_(std::move(machineId)) {}

std::optional<std::string> DmiHardwareIdentifier::platformUUID() const {
  if (auto text = readSmallFile(productUuid_)) {
    if (auto uuid = fromProductUuid(*text)) return uuid;
  }
  if (auto text = readSmallFile(machineId_)) return fromMachineId(*text);
  return std::nullopt;
}

std::optional<std::string> DmiHardwareIdentifier::fromProductUuid(std::string_view text) {
  text = trimmed(text);
  if (text.size() != 36) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return std::nullopt;
    out += upper(text[i]);
  }
  return out;
}

std::optional<std::string> DmiHardwareIdentifier::fromMachineId(std::string_view text) {
  text = trimmed(text);
  if (text.size() != 32) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isHex(text[i])) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += upper(text[i]);
  }
  return out;
}

}  // namespace qv::platform::dmi
