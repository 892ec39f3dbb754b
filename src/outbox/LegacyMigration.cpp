// The legacy outbox files: plain JSON requests in the storage folder and archived requests in its
// "Outbox" subfolder, converted into outbox files once at launch.
#include <nlohmann/json.hpp>

#include "core/LoggerUtil.h"
#include "core/UrlComponents.h"
#include "core/api/Base64.h"
#include "outbox/ArchivedRequest.h"
#include "outbox/JsonMember.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxFileFormat.h"
#include "outbox/OutboxFolder.h"
#include "runtime/Clock.h"

namespace qv {
namespace {

struct LegacyRequest {
  std::optional<std::string> url;
  std::optional<std::string> httpBody;
};

bool isAbsoluteURL(const std::string& text) {
  const auto components = UrlComponents::parse(text);
  return components && components->scheme && !components->scheme->empty();
}

// None when the file is no JSON object, "url" is no absolute URL or "httpBody" is no Base64.
std::optional<LegacyRequest> decodeLegacyRequest(std::string_view bytes) {
  const auto object = nlohmann::json::parse(bytes, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  LegacyRequest request;
  if (const auto* url = jsonMember(object, "url"); url && !url->is_null()) {
    const auto* text = jsonString(object, "url");
    if (!text || !isAbsoluteURL(*text)) return std::nullopt;
    request.url = *text;
  }
  if (const auto* body = jsonMember(object, "httpBody"); body && !body->is_null()) {
    const auto* text = jsonString(object, "httpBody");
    if (!text) return std::nullopt;
    request.httpBody = base64DecodeStrict(*text);
    if (!request.httpBody) return std::nullopt;
  }
  return request;
}

}  // namespace

OfflineStore::LegacyOutcome OfflineStore::convertLegacy(const std::filesystem::path& file,
                                                        const std::optional<std::string>& url,
                                                        const std::optional<std::string>& body) {
  if (!url) return LegacyOutcome::discarded;
  URLRequest request;
  request.url = *url;
  const auto canonical = canonicalEndpoint(request.lastPathComponent());
  if (!canonical || !body) return LegacyOutcome::discarded;
  const BodyFacts facts = BodyFacts::of(*body);
  if (isExpired(facts, outbox_folder::creationDate(file))) return LegacyOutcome::discarded;
  // A failed write keeps the legacy file for the next launch rather than losing the request.
  return write(*canonical, *body, facts) ? LegacyOutcome::converted : LegacyOutcome::kept;
}

void OfflineStore::migrateLegacyFiles() {
  io_->sync([&] {
    const auto where = folder();
    int converted = 0;
    int discarded = 0;
    auto settle = [&](const std::filesystem::path& file, LegacyOutcome outcome) {
      if (outcome == LegacyOutcome::converted) ++converted;
      if (outcome == LegacyOutcome::discarded) ++discarded;
      if (outcome != LegacyOutcome::kept) (void)outbox_folder::removeFile(file);
    };

    // A file the system cannot read now (not one that is merely too large) may be readable at the next
    // launch: it stays, like an unreadable outbox file, until it is 30 days old.
    auto unreadable = [&](const std::filesystem::path& file, const std::string& reason) {
      const Date now = wallNow();
      const bool old = outbox_folder::creationDate(file).value_or(now) < now - kExpirySeconds;
      return reason == outbox_folder::kTooLarge || old ? LegacyOutcome::discarded : LegacyOutcome::kept;
    };

    const auto plainFiles = outbox_folder::sortedFiles(where, "dat");
    for (const auto& file : plainFiles) {
      auto bytes = outbox_folder::readBounded(file, kMaxFileBytes);
      if (!bytes) {
        settle(file, unreadable(file, bytes.error()));
        continue;
      }
      const auto request = decodeLegacyRequest(bytes.value());
      settle(file, request ? convertLegacy(file, request->url, request->httpBody) : LegacyOutcome::discarded);
    }

    const auto archivedFiles = outbox_folder::legacyOutboxFiles(where);
    for (const auto& file : archivedFiles) {
      if (file.extension() != ".dat") {
        settle(file, LegacyOutcome::discarded);
        continue;
      }
      auto bytes = outbox_folder::readBounded(file, kMaxFileBytes);
      if (!bytes) {
        settle(file, unreadable(file, bytes.error()));
        continue;
      }
      const auto request = ArchivedRequest::read(bytes.value());
      settle(file, request ? convertLegacy(file, request->url, request->httpBody) : LegacyOutcome::discarded);
    }

    if (where) {
      std::error_code error;
      const auto subfolder = *where / "Outbox";
      if (std::filesystem::is_directory(subfolder, error) && std::filesystem::is_empty(subfolder, error) &&
          !error) {
        std::filesystem::remove(subfolder, error);
      }
    }

    // The launch lists the outbox here at the latest; what was kept waits in the count until a later
    // launch converts it.
    (void)indexedFolder();
    legacyMigrated_ = true;
    legacyFiles_ = outbox_folder::legacyFileCount(where);

    const std::size_t total = plainFiles.size() + archivedFiles.size();
    if (total > 0) {
      logger().write("Offline: " + std::to_string(total) +
                         " gamle filer gennemgået: " + std::to_string(converted) + " omkrypteret, " +
                         std::to_string(discarded) + " kasseret",
                     LogLevel::info, 0);
    }
  });
}

}  // namespace qv
