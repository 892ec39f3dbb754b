#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>

#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "session/PermissionRule.h"

namespace qv {

// The process's permission mask: one bit per permission, set when the student refused it, clear when
// granted or not yet known. It lives only in the defaults suite under "permissions.mask" (absent = 0).
// Safe from any thread; "PermissionsDidChange" is posted on the updating thread once the write is done.
class PermissionsContext {
 public:
  static constexpr const char* kMaskKey = "permissions.mask";

  struct Snapshot {
    bool screenRecordingGranted = true;
    bool keystrokeGranted = true;
    // Browser rules (PermissionRule::isBrowser) whose bit is set.
    std::set<PermissionRule> deniedBrowsers;

    static Snapshot of(std::int64_t mask);
    bool operator==(const Snapshot&) const = default;
  };

  // `ud` is the context's own handle on the "quorvantis" suite; `center` receives the change notices.
  PermissionsContext(std::shared_ptr<DefaultsSuite> ud, NotificationCenter& center);

  PermissionsContext(const PermissionsContext&) = delete;
  PermissionsContext& operator=(const PermissionsContext&) = delete;

  std::int64_t rawMask() const;
  Snapshot snapshot() const;
  // `bit` is a mask value (PermissionRule::bit()), not a bit number. Sets it when `denied`, else clears it;
  // stores and posts only when the mask changes. A read made after this returns sees the change.
  void update(std::int64_t bit, bool denied);
  // Multi-line summary for the log.
  std::string description() const;

  static std::string describe(std::int64_t mask);

 private:
  std::int64_t readMask() const;

  std::shared_ptr<DefaultsSuite> ud_;
  NotificationCenter& center_;
  // "perm.ctx.rw": shared for reads, exclusive for each read-modify-write of the stored mask. Never held
  // while the change notice is posted, so observers may read the context on the posting thread.
  mutable std::shared_mutex rw_;
};

std::ostream& operator<<(std::ostream& out, const PermissionsContext& context);

}  // namespace qv
