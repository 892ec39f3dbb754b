#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "outbox/BodyFacts.h"

namespace qv {

class Token;

// One stored request handed to an uploader.
struct OfflinePackage {
  std::string endpoint;  // canonical name
  std::string body;
  std::optional<std::filesystem::path> fileURL;  // the outbox file it came from
  // The body's facts as the store took them when it read the file; none: taken from the body on demand.
  std::optional<BodyFacts> facts;

  // True when the body carries a "Token" string that is not the current, valid session token.
  bool isFromEarlierSession(const Token& token) const;
};

}  // namespace qv
