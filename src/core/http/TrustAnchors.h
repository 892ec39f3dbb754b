#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

// The trust anchors of the HTTPS connections: those libcurl would load itself (its CA bundle and CA
// folder, as built) plus, when the deployment names one, the certificates of a CA file, with the
// verification flags libcurl sets on its own store. Parsed once per file for the holder (the curl runtime
// main makes for the process) and shared by every connection that asks it, instead of the whole system
// bundle again at each connection's set-up. The file is read once, without blocking and within
// Settings::kMaxCaFileBytes; a file swapped later is never read by this holder. Any thread.
class TrustAnchors {
 public:
  // Null when the anchors cannot be loaded: connections then fail their set-up. A failure is not kept.
  std::shared_ptr<X509_STORE> forCaFile(const std::optional<std::filesystem::path>& caFile);

 private:
  std::mutex mutex_;  // guards stores_
  // By "file:<path>", or "system" without a file. A store stays while a connection uses it.
  std::map<std::string, std::shared_ptr<X509_STORE>> stores_;
};

}  // namespace qv
