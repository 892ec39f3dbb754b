#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// A permission subject. Its raw value is its bit number in the permission mask, where a set bit means
// the student refused it. Rules safari..fellou are browsers (automation of the browser).
class PermissionRule {
 public:
  enum Value : int {
    safari = 0,
    chrome = 1,
    firefox = 2,
    explorer = 3,
    edge = 4,
    opera = 5,
    brave = 6,
    cliqz = 7,
    arc = 8,
    atlas = 9,
    dia = 10,
    comet = 11,
    fellou = 12,
    // 13 and 14 carry no rule.
    screenRecording = 15,
    keystroke = 16,
  };

  constexpr PermissionRule(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  // Every rule in declaration order; every search over the rules walks this order.
  static std::span<const PermissionRule> allCases();

  // The rule with this raw value; nullopt for 13, 14 and anything outside 0...16.
  static std::optional<PermissionRule> fromRawValue(std::int64_t rawValue);

  // The rule of a running application: first by identifier (compared in lower case), then by the
  // application name (exact, only when not empty).
  static std::optional<PermissionRule> from(std::string_view bundleID, std::string_view appName);

  constexpr Value value() const { return value_; }
  constexpr int rawValue() const { return value_; }
  // The rule's mask value: 1 shifted left by the raw value.
  constexpr std::int64_t bit() const { return std::int64_t{1} << value_; }
  // The case's own name ("safari", "screenRecording").
  std::string_view name() const;
  // Lower-case identifiers of the application: the macOS bundle identifiers first, then the Linux
  // desktop-file IDs, Flatpak IDs and window classes of the same application.
  std::span<const std::string_view> bundleIDs() const;
  // Application names recognised when no identifier matched (compared exactly).
  std::span<const std::string_view> appNames() const;
  // True when the rule names a browser the snapshot can report: it has an identifier or a name.
  bool isBrowser() const;

  constexpr auto operator<=>(const PermissionRule&) const = default;
  constexpr bool operator==(const PermissionRule&) const = default;

 private:
  Value value_;
};

}  // namespace qv

template <>
struct std::hash<qv::PermissionRule> {
  std::size_t operator()(const qv::PermissionRule& rule) const noexcept {
    return std::hash<int>{}(rule.rawValue());
  }
};
