#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Why the client ends. The object of the "AppInitiatedShutDown" notification.
class ShutdownReason {
 public:
  enum class Kind { heartbeat, userQuit, examEnded };

  // The backend's heartbeat answer ended the exam with this result.
  static ShutdownReason heartbeat(std::int64_t result) { return ShutdownReason(Kind::heartbeat, result); }
  // The student quit from the menu.
  static ShutdownReason userQuit() { return ShutdownReason(Kind::userQuit, 0); }
  // The exam has ended.
  static ShutdownReason examEnded() { return ShutdownReason(Kind::examEnded, 0); }

  Kind kind() const { return kind_; }
  // The heartbeat answer's result; 0 for the other kinds.
  std::int64_t heartbeatResult() const { return result_; }

  // The text used in log lines: the case name, for a heartbeat followed by "(<result>)".
  std::string description() const;

  friend bool operator==(const ShutdownReason&, const ShutdownReason&) = default;

 private:
  ShutdownReason(Kind kind, std::int64_t result) : kind_(kind), result_(result) {}

  Kind kind_;
  std::int64_t result_;
};

}  // namespace qv
