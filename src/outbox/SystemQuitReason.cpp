#include "outbox/SystemQuitReason.h"

namespace qv {

std::string_view describe(SystemQuitReason reason) {
  switch (reason) {
    case SystemQuitReason::permission:
      return "permission";
    case SystemQuitReason::system:
      return "system";
    case SystemQuitReason::other:
      break;
  }
  return "other";
}

}  // namespace qv
