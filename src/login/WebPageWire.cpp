#include "login/WebPageWire.h"

#include <type_traits>

namespace qv::wire {
namespace {

enum Kind : std::uint8_t {
  kOpen = 1,
  kLoad = 2,
  kPlace = 3,
  kClose = 4,
  kPing = 5,
  kHello = 64,
  kPageEvent = 65,
  kPong = 66,
};

// The most header fields one load carries.
constexpr std::uint32_t kMaxHeaders = 64;

class Writer {
 public:
  Writer() { out_.append(4, '\0'); }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void text(std::string_view v) {
    if (v.size() > kMaxFrame) {
      tooLarge_ = true;
      return;
    }
    u32(static_cast<std::uint32_t>(v.size()));
    out_.append(v);
  }
  void optionalText(const std::optional<std::string>& v) {
    flag(v.has_value());
    if (v) text(*v);
  }
  std::string finish() {
    const std::size_t body = out_.size() - 4;
    if (tooLarge_ || body > kMaxFrame) return {};
    for (int i = 0; i < 4; ++i)
      out_[static_cast<std::size_t>(i)] = static_cast<char>((body >> (8 * i)) & 0xff);
    return std::move(out_);
  }

 private:
  std::string out_;
  bool tooLarge_ = false;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == in_.size(); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(bytes(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(bytes(4)); }
  std::uint64_t u64() { return bytes(8); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  bool flag() {
    const std::uint8_t v = u8();
    if (v > 1) ok_ = false;
    return v == 1;
  }
  std::string text() {
    const std::uint32_t n = u32();
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string v(in_.substr(pos_, n));
    pos_ += n;
    return v;
  }
  std::optional<std::string> optionalText() {
    if (!flag()) return std::nullopt;
    return text();
  }

 private:
  std::uint64_t bytes(std::size_t n) {
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(in_[pos_ + i])} << (8 * i);
    pos_ += n;
    return v;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A place's fields after its page (an opening page's place is the page's own).
void writePlace(Writer& out, const Place& place) {
  out.i32(place.x);
  out.i32(place.y);
  out.i32(place.width);
  out.i32(place.height);
  out.flag(place.visible);
}

void readPlace(Reader& in, Place& place) {
  place.x = in.i32();
  place.y = in.i32();
  place.width = in.i32();
  place.height = in.i32();
  place.visible = in.flag();
}

}  // namespace

std::string encode(const Call& call) {
  Writer out;
  std::visit(
      [&out](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Open>) {
          out.u8(kOpen);
          out.u32(c.page);
          out.u64(c.hostWindow);
          writePlace(out, c.place);
        } else if constexpr (std::is_same_v<T, Load>) {
          out.u8(kLoad);
          out.u32(c.page);
          out.text(c.url);
          out.u32(static_cast<std::uint32_t>(c.headers.size()));
          for (const auto& [name, value] : c.headers) {
            out.text(name);
            out.text(value);
          }
        } else if constexpr (std::is_same_v<T, Place>) {
          out.u8(kPlace);
          out.u32(c.page);
          writePlace(out, c);
        } else if constexpr (std::is_same_v<T, Close>) {
          out.u8(kClose);
          out.u32(c.page);
        } else {
          out.u8(kPing);
          out.u32(c.serial);
        }
      },
      call);
  return out.finish();
}

std::string encode(const Event& event) {
  Writer out;
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Hello>) {
          out.u8(kHello);
        } else if constexpr (std::is_same_v<T, PageEvent>) {
          out.u8(kPageEvent);
          out.u32(e.page);
          out.u8(static_cast<std::uint8_t>(e.kind));
          out.optionalText(e.currentUrl);
          out.optionalText(e.target);
          out.text(e.domain);
          out.i32(e.code);
          out.flag(e.cancelled);
          out.flag(e.provisional);
        } else {
          out.u8(kPong);
          out.u32(e.serial);
        }
      },
      event);
  return out.finish();
}

bool FrameReader::append(std::string_view bytes) {
  if (failed_) return false;
  // What was read is dropped before the buffer grows, so it holds one frame and a piece of the next.
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
  if (buffer_.size() >= 4) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= std::uint32_t{static_cast<unsigned char>(buffer_[static_cast<std::size_t>(i)])} << (8 * i);
    if (length > kMaxFrame) failed_ = true;
  }
  return !failed_;
}

std::optional<std::string> FrameReader::next() {
  if (failed_ || buffer_.size() - offset_ < 4) return std::nullopt;
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i)
    length |= std::uint32_t{static_cast<unsigned char>(buffer_[offset_ + i])} << (8 * i);
  if (length > kMaxFrame) {
    failed_ = true;
    return std::nullopt;
  }
  if (buffer_.size() - offset_ - 4 < length) return std::nullopt;
  std::string body = buffer_.substr(offset_ + 4, length);
  offset_ += 4 + length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return body;
}

Result<Call, std::string> decodeCall(std::string_view body) {
  using R = Result<Call, std::string>;
  Reader in(body);
  switch (in.u8()) {
    case kOpen: {
      Open c;
      c.page = in.u32();
      c.hostWindow = in.u64();
      readPlace(in, c.place);
      c.place.page = c.page;
      if (!in.done()) break;
      return R::success(c);
    }
    case kLoad: {
      Load c;
      c.page = in.u32();
      c.url = in.text();
      const std::uint32_t count = in.u32();
      if (!in.ok() || count > kMaxHeaders) break;
      for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        std::string name = in.text();
        std::string value = in.text();
        c.headers.emplace_back(std::move(name), std::move(value));
      }
      if (!in.done()) break;
      return R::success(std::move(c));
    }
    case kPlace: {
      Place c;
      c.page = in.u32();
      readPlace(in, c);
      if (!in.done()) break;
      return R::success(c);
    }
    case kClose: {
      Close c;
      c.page = in.u32();
      if (!in.done()) break;
      return R::success(c);
    }
    case kPing: {
      Ping c;
      c.serial = in.u32();
      if (!in.done()) break;
      return R::success(c);
    }
    default:
      return R::failure("unknown call");
  }
  return R::failure("malformed call");
}

Result<Event, std::string> decodeEvent(std::string_view body) {
  using R = Result<Event, std::string>;
  Reader in(body);
  switch (in.u8()) {
    case kHello:
      if (!in.done()) break;
      return R::success(Hello{});
    case kPageEvent: {
      PageEvent e;
      e.page = in.u32();
      const std::uint8_t kind = in.u8();
      if (kind > static_cast<std::uint8_t>(EventKind::contentProcessTerminated)) break;
      e.kind = static_cast<EventKind>(kind);
      e.currentUrl = in.optionalText();
      e.target = in.optionalText();
      e.domain = in.text();
      e.code = in.i32();
      e.cancelled = in.flag();
      e.provisional = in.flag();
      if (!in.done()) break;
      return R::success(std::move(e));
    }
    case kPong: {
      Pong e;
      e.serial = in.u32();
      if (!in.done()) break;
      return R::success(e);
    }
    default:
      return R::failure("unknown event");
  }
  return R::failure("malformed event");
}

}  // namespace qv::wire
