#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace qv {

// The trust anchors of the HTTPS connections: those libcurl would load itself (its CA bundle and CA
// folder, as built) plus, when the deployment names one, the certificates of a CA file, with the
// verification flags libcurl sets on its own store. Parsed once per file for the whole process and
// shared by every connection, instead of the whole system bundle again at each connection's set-up. The
// file is read once, without blocking and within Settings::kMaxCaFileBytes; a file swapped later is
// never read. Null when the anchors cannot be loaded: connections then fail their set-up.
std::shared_ptr<X509_STORE> trustAnchors(const std::optional<std::filesystem::path>& caFile);

}  // namespace qv
