#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/api/Requestable.h"
#include "runtime/Result.h"

namespace qv::wire {

// The login pages' process and the client talk over one stream socket in frames: a 4-byte little-endian
// length, then that many bytes (a 1-byte kind and its fields). Integers are little-endian, texts a
// 4-byte length and their bytes, an optional a 1-byte flag before its value. Both sides refuse any frame
// over kMaxFrame bytes, any unknown kind and any field that overruns its frame or leaves bytes over.
inline constexpr std::size_t kMaxFrame = 256 * 1024;

using PageId = std::uint32_t;

// Client to pages' process.
// Where a page's view shows on the screen: over the client's widget for it, above the client's window.
struct Place {
  PageId page = 0;
  std::int32_t x = 0;  // screen coordinates
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool visible = false;
  bool operator==(const Place&) const = default;
};
struct Open {
  PageId page = 0;
  std::uint64_t hostWindow = 0;  // the client's native window the page's view keeps above
  Place place;
  bool operator==(const Open&) const = default;
};
struct Load {
  PageId page = 0;
  std::string url;
  HeaderFields headers;
  bool operator==(const Load&) const = default;
};
struct Close {
  PageId page = 0;
  bool operator==(const Close&) const = default;
};
struct Ping {
  std::uint32_t serial = 0;
  bool operator==(const Ping&) const = default;
};
using Call = std::variant<Open, Load, Place, Close, Ping>;

// Pages' process to client. Each page event carries the page's committed address as it stands.
enum class EventKind : std::uint8_t { decidePolicy, didCommit, didFinish, didFail, contentProcessTerminated };
struct PageEvent {
  PageId page = 0;
  EventKind kind = EventKind::didCommit;
  std::optional<std::string> currentUrl;
  std::optional<std::string> target;  // decidePolicy
  std::string domain;                 // didFail: the engine's error domain
  std::int32_t code = 0;              // didFail: the engine's error code
  bool cancelled = false;             // didFail
  bool provisional = false;           // didFail
  bool operator==(const PageEvent&) const = default;
};
struct Hello {
  bool operator==(const Hello&) const = default;
};
struct Pong {
  std::uint32_t serial = 0;
  bool operator==(const Pong&) const = default;
};
using Event = std::variant<Hello, PageEvent, Pong>;

// One whole frame, length prefix included; empty when the message would exceed kMaxFrame.
std::string encode(const Call& call);
std::string encode(const Event& event);

// Frames as they arrive in pieces. Holds at most one incomplete frame.
class FrameReader {
 public:
  // Adds bytes; false (and nothing further accepted) when the stream announces a frame too large.
  bool append(std::string_view bytes);
  // The next whole frame's body (kind and fields), none until one is complete.
  std::optional<std::string> next();
  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

// A frame body read back; the error names what was wrong with it.
Result<Call, std::string> decodeCall(std::string_view body);
Result<Event, std::string> decodeEvent(std::string_view body);

}  // namespace qv::wire
