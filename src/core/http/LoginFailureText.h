#pragma once

#include <string>

#include "core/http/ClientError.h"

namespace qv {

// The Danish sentence the login flow shows for a failed backend call.
std::string loginFailureText(const ClientError& error);

}  // namespace qv
