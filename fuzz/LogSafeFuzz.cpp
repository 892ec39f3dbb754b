// The log's escaping from untrusted bytes: an escaped text stays on one line, cannot end a quoted text
// and is valid UTF-8; an address reduced for the log never passes on its query, fragment or user info.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/LogSafe.h"
#include "core/UrlComponents.h"
#include "core/Utf8.h"

namespace {

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto scalar = qv::utf8::decodeFirst(text);
    if (!scalar) return false;
    text.remove_prefix(scalar->length);
  }
  return true;
}

// Every quote and backslash is the second half of an escape: the text cannot close a quote around it.
bool quotesEscaped(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 == text.size()) return false;
      ++i;
    } else if (text[i] == '"') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string escaped = qv::LogSafe::escaped(text);
  QV_FUZZ_CHECK(isValidUtf8(escaped));
  QV_FUZZ_CHECK(quotesEscaped(escaped));
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(escaped[i]);
    QV_FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
    // C1 control characters, U+0080 to U+009F
    if (byte == 0xC2 && i + 1 < escaped.size()) {
      QV_FUZZ_CHECK(static_cast<unsigned char>(escaped[i + 1]) > 0x9F);
    }
  }
  QV_FUZZ_CHECK(escaped.find("\xE2\x80\xA8") == std::string::npos);  // line separator
  QV_FUZZ_CHECK(escaped.find("\xE2\x80\xA9") == std::string::npos);  // paragraph separator
  QV_FUZZ_CHECK(qv::LogSafe::escaped(std::string_view()).empty());

  const std::string safe = qv::LogSafe::text(text);
  QV_FUZZ_CHECK(isValidUtf8(safe));
  QV_FUZZ_CHECK(safe.find_first_of("\r\n") == std::string::npos);
  // A query or fragment shows only as the marker at the end; their own "?" and "#" stay escaped in a path.
  QV_FUZZ_CHECK(safe.find('#') == std::string::npos);
  const std::size_t question = safe.find('?');
  QV_FUZZ_CHECK(question == std::string::npos || safe.substr(question) == "?<skjult>");
  // User info leaves no trace. An address reads the same without it (its text may still show where it is
  // part of the path: "https://a:b@h.s/a:b@x"); a text without a scheme keeps nothing up to its last "@".
  if (const auto parts = qv::UrlComponents::parse(text);
      parts && parts->percentEncodedHost.size() > 0 && parts->userInfo) {
    const std::string userInfo = *parts->userInfo + "@";
    if (parts->scheme) {
      const std::size_t authority = text.find("//") + 2;
      QV_FUZZ_CHECK(text.substr(authority, userInfo.size()) == userInfo);
      std::string without(text);
      without.erase(authority, userInfo.size());
      QV_FUZZ_CHECK(qv::LogSafe::text(without) == safe);
    } else {
      QV_FUZZ_CHECK(safe.find(userInfo) == std::string::npos);
    }
  }
  return 0;
}
