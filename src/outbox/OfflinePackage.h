#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qv {

class Token;

// One stored request handed to an uploader.
struct OfflinePackage {
  std::string endpoint;  // canonical name
  std::string body;
  std::optional<std::filesystem::path> fileURL;  // the outbox file it came from

  // True when the body carries a "Token" string that is not the current, valid session token.
  bool isFromEarlierSession(const Token& token) const;
};

}  // namespace qv
