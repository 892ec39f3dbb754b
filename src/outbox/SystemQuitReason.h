#pragma once

#include <string_view>

namespace qv {

// Why the system asks the signed-in client to quit. A `permission` quit does not occur on this
// platform; the case stays so that every rule that names it reads the same.
enum class SystemQuitReason { permission, system, other };

// The case name, as log lines write it.
std::string_view describe(SystemQuitReason reason);

}  // namespace qv
