#include "session/PermissionsContext.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>

#include "core/NotificationNames.h"

namespace qv {
namespace {

constexpr int kScreenRecordingBit = PermissionRule::screenRecording;
constexpr int kKeystrokeBit = PermissionRule::keystroke;

bool isSet(std::int64_t mask, int bitNumber) {
  return (mask & (std::int64_t{1} << bitNumber)) != 0;
}

std::string binary(std::int64_t mask) {
  std::uint64_t magnitude =
      mask < 0 ? ~static_cast<std::uint64_t>(mask) + 1 : static_cast<std::uint64_t>(mask);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (magnitude & 1U)));
    magnitude >>= 1U;
  } while (magnitude != 0);
  return mask < 0 ? "-" + digits : digits;
}

std::string grantText(bool granted) {
  return granted ? "✅ Granted" : "❌ Denied";
}

}  // namespace

PermissionsContext::Snapshot PermissionsContext::Snapshot::of(std::int64_t mask) {
  Snapshot snapshot;
  snapshot.screenRecordingGranted = !isSet(mask, kScreenRecordingBit);
  snapshot.keystrokeGranted = !isSet(mask, kKeystrokeBit);
  for (PermissionRule rule : PermissionRule::allCases()) {
    if (rule.isBrowser() && (mask & rule.bit()) != 0) snapshot.deniedBrowsers.insert(rule);
  }
  return snapshot;
}

PermissionsContext::PermissionsContext(std::shared_ptr<DefaultsSuite> ud, NotificationCenter& center)
    : ud_(std::move(ud)), center_(center) {
  if (!ud_) {
    std::cerr << "Fatal error: UserDefaults(suiteName) returned nil for 'quorvantis'" << std::endl;
    std::abort();
  }
}

std::int64_t PermissionsContext::readMask() const {
  return ud_->integer(kMaskKey).value_or(0);
}

std::int64_t PermissionsContext::rawMask() const {
  std::shared_lock lock(rw_);
  return readMask();
}

PermissionsContext::Snapshot PermissionsContext::snapshot() const {
  return Snapshot::of(rawMask());
}

void PermissionsContext::update(std::int64_t bit, bool denied) {
  {
    std::unique_lock lock(rw_);
    const std::int64_t old = readMask();
    const std::int64_t mask = denied ? (old | bit) : (old & ~bit);
    if (mask == old) return;
    ud_->set(kMaskKey, mask);
  }
  // Posted outside the lock: an observer called on this thread may read the context again.
  center_.post(std::string(notification::permissionsDidChange));
}

std::string PermissionsContext::description() const {
  return describe(rawMask());
}

std::string PermissionsContext::describe(std::int64_t mask) {
  const Snapshot snapshot = Snapshot::of(mask);
  std::string text = "Permission Mask: " + std::to_string(mask) + " (0b" + binary(mask) + ")\n";
  text += "\n";
  text += "Screen Recording (bit 15): " + grantText(snapshot.screenRecordingGranted) + "\n";
  text += "Keystroke (bit 16): " + grantText(snapshot.keystrokeGranted) + "\n";
  if (snapshot.deniedBrowsers.empty()) {
    text += "Browsers: All allowed";
    return text;
  }
  text += "\nDenied Browsers:";
  for (PermissionRule rule : snapshot.deniedBrowsers) {  // ordered by raw value
    text += "\n  - " + std::string(rule.name()) + " (bit " + std::to_string(rule.rawValue()) + ")";
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const PermissionsContext& context) {
  return out << context.description();
}

}  // namespace qv
