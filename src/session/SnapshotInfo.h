#pragma once

#include <string>

namespace qv {

// What a notification popover shows for a change of the exam: a title, a message and the name of one
// of the application's images ("yellow", "green", "blue").
struct SnapshotInfo {
  std::string title;
  std::string message;
  std::string icon;

  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

}  // namespace qv
