#pragma once

#include <memory>

namespace qv {

class PermissionsContext;

// What the permission sensors need of the keystroke counting: whether it is switched on, and whether
// the system lets it listen to key events.
class KeystrokeGrantSource {
 public:
  virtual ~KeystrokeGrantSource() = default;
  // The switch set at sign-in; off before.
  virtual bool isEnabled() const = 0;
  // May block for seconds (a one-shot probe child); never called on the main queue.
  virtual bool isPermissionGranted() = 0;
};

// The keystroke bit of the mask: denied exactly when counting is on and not granted; cleared while
// counting is off. The context stores and announces only a real change.
void applyKeystrokeGrant(KeystrokeGrantSource& source, PermissionsContext& context);

// A source with counting switched off: the state before sign-in, and when nothing counts keystrokes.
std::shared_ptr<KeystrokeGrantSource> switchedOffKeystrokes();

}  // namespace qv
