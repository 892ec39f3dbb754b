#include "core/LogSafe.h"

namespace qv::LogSafe {

std::string text(std::optional<std::string_view>) {
  return "ingen";
}

}  // namespace qv::LogSafe
