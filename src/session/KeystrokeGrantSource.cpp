#include "session/KeystrokeGrantSource.h"

#include "session/PermissionRule.h"
#include "session/PermissionsContext.h"

namespace qv {

namespace {

class SwitchedOff final : public KeystrokeGrantSource {
 public:
  bool isEnabled() const override { return false; }
  bool isPermissionGranted() override { return true; }
};

}  // namespace

void applyKeystrokeGrant(KeystrokeGrantSource& source, PermissionsContext& context) {
  const bool denied = source.isEnabled() && !source.isPermissionGranted();
  context.update(PermissionRule(PermissionRule::keystroke).bit(), denied);
}

std::shared_ptr<KeystrokeGrantSource> switchedOffKeystrokes() {
  static const auto source = std::make_shared<SwitchedOff>();
  return source;
}

}  // namespace qv
