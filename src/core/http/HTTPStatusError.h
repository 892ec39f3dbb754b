#pragma once

#include <optional>
#include <string>

namespace qv {

// An answer without a usable body: a status outside 200...299, or no body at all.
struct HTTPStatusError {
  int status = -1;                  // -1 when no HTTP answer arrived
  std::optional<std::string> data;  // the body exactly as received
};

}  // namespace qv
