// The address parser from untrusted bytes: never a crash; an accepted address is exactly its parts put
// back together, and its decoded pieces can be read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/UrlComponents.h"

namespace {

std::string reassembled(const qv::UrlComponents& c) {
  std::string text;
  if (c.scheme) text += *c.scheme + ":";
  if (c.hasAuthority) {
    text += "//";
    if (c.userInfo) text += *c.userInfo + "@";
    text += c.percentEncodedHost;
    if (c.port) text += ":" + *c.port;
  }
  text += c.percentEncodedPath;
  if (c.percentEncodedQuery) text += "?" + *c.percentEncodedQuery;
  if (c.percentEncodedFragment) text += "#" + *c.percentEncodedFragment;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qv::UrlComponents::parse(text);
  if (!parsed) return 0;
  const qv::UrlComponents& c = *parsed;
  QV_FUZZ_CHECK(reassembled(c) == text);
  // Strict parsing: nothing outside printable ASCII is taken apart.
  for (const char ch : text) QV_FUZZ_CHECK(ch > 0x20 && ch < 0x7F);
  QV_FUZZ_CHECK(c.hasAuthority || (c.percentEncodedHost.empty() && !c.userInfo && !c.port));
  if (c.port) QV_FUZZ_CHECK(c.port->find_first_not_of("0123456789") == std::string::npos);
  (void)c.host();
  (void)c.path();
  for (const auto& [name, value] : c.queryItems()) {
    QV_FUZZ_CHECK(name.size() <= text.size());
    QV_FUZZ_CHECK(!value || value->size() <= text.size());
  }
  return 0;
}
