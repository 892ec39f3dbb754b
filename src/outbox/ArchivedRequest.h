#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// What the outbox takes from a legacy archived request: its address and its HTTP body.
struct ArchivedRequest {
  std::optional<std::string> url;
  std::optional<std::string> httpBody;

  // Reads a binary keyed archive whose root object is a URL request (plain or mutable). The address is
  // the first URL object and the body the first data object reached from the root; none when the bytes
  // are no such archive.
  static std::optional<ArchivedRequest> read(std::string_view bytes);
};

}  // namespace qv
