#include <sys/utsname.h>

#include <charconv>

#include "core/Formats.h"

namespace qv {

namespace {

std::string_view trimBlanks(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal integer with an optional leading "+" or "-".
std::optional<std::int64_t> readInteger(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && piece.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<OperatingSystemVersion> OperatingSystemVersion::fromString(std::string_view text) {
  text = trimBlanks(text);
  std::int64_t numbers[3] = {0, 0, 0};
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (piece.empty()) continue;
    const auto number = readInteger(piece);
    if (!number) return std::nullopt;
    if (count < 3) numbers[count] = *number;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return OperatingSystemVersion{numbers[0], numbers[1], numbers[2]};
}

std::optional<OperatingSystemVersion> OperatingSystemVersion::fromKernelRelease(std::string_view release) {
  return fromString(release.substr(0, release.find_first_not_of("0123456789.")));
}

OperatingSystemVersion OperatingSystemVersion::current() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return fromKernelRelease(name.release).value_or(OperatingSystemVersion{});
}

}  // namespace qv
