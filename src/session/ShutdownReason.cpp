#include "session/ShutdownReason.h"

namespace qv {

std::string ShutdownReason::description() const {
  switch (kind_) {
    case Kind::heartbeat:
      return "heartbeat(" + std::to_string(result_) + ")";
    case Kind::userQuit:
      return "userQuit";
    case Kind::examEnded:
      return "examEnded";
  }
  return "examEnded";
}

}  // namespace qv
