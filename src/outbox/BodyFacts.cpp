#include "outbox/BodyFacts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/Formats.h"
#include "core/api/ExamWindowFacts.h"
#include "outbox/JsonMember.h"

namespace qv {
namespace {

// Nesting deeper than this is left to the parser.
constexpr int kMaxScanDepth = 64;
// Numbers longer than this, or with an exponent, may overflow a double: left to the parser.
constexpr std::size_t kMaxPlainNumber = 18;

enum class Member { none, token, timeStampUpper, timeStampLower };

struct Found {
  bool present = false;
  std::optional<std::string_view> text;  // when the value is a string without escapes
};

// Validates a JSON text the way the parser does and notes the three members of a top-level object.
// `settled` is false when the scanner met something it leaves to the parser.
class FactScanner {
 public:
  explicit FactScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True: `found` holds the answer for a valid object. False with settled(): not valid JSON.
  bool scanObject(std::array<Found, 4>& found) {
    skipSpace();
    if (!take('{')) return fail();
    skipSpace();
    if (!take('}')) {
      for (;;) {
        skipSpace();
        std::string_view key;
        bool escaped = false;
        if (!string(&key, &escaped)) return false;
        const Member member = escaped ? Member::none : memberOf(key);
        if (escaped && mayBeFact(key)) return leave();
        skipSpace();
        if (!take(':')) return fail();
        skipSpace();
        if (member != Member::none) {
          auto& slot = found[static_cast<int>(member)];
          slot = Found{true, std::nullopt};
          if (p_ < end_ && *p_ == '"') {
            std::string_view text;
            bool textEscaped = false;
            if (!string(&text, &textEscaped)) return false;
            if (textEscaped) return leave();
            slot.text = text;
          } else if (!value()) {
            return false;
          }
        } else if (!value()) {
          return false;
        }
        skipSpace();
        if (take(',')) continue;
        if (take('}')) break;
        return fail();
      }
    }
    skipSpace();
    return p_ == end_ ? true : fail();
  }

  bool settled() const { return settled_; }

 private:
  static Member memberOf(std::string_view key) {
    if (key == "Token") return Member::token;
    if (key == "TimeStamp") return Member::timeStampUpper;
    if (key == "Timestamp") return Member::timeStampLower;
    return Member::none;
  }
  // A key with escapes might spell one of the three.
  static bool mayBeFact(std::string_view raw) { return raw.size() >= 5; }

  bool fail() { return false; }
  bool leave() {
    settled_ = false;
    return false;
  }

  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Sixteen bytes at a time: any byte below 0x20, a quote, a backslash or a non-ASCII byte ends the run.
  using Lanes = unsigned char __attribute__((vector_size(16)));
  static bool plainLanes(const char* at) {
    Lanes v;
    std::memcpy(&v, at, sizeof v);
    const auto stops = (v < 0x20) | (v == '"') | (v == '\\') | (v >= 0x80);
    std::uint64_t halves[2];
    std::memcpy(halves, &stops, sizeof halves);
    return (halves[0] | halves[1]) == 0;
  }

  bool string(std::string_view* raw, bool* escaped) {
    if (!take('"')) return fail();
    const char* start = p_;
    for (;;) {
      while (end_ - p_ >= 16 && plainLanes(p_)) p_ += 16;
      if (p_ >= end_) return fail();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return fail();
      if (c == '\\') {
        *escaped = true;
        if (!escape()) return false;
      } else if (c >= 0x80) {
        if (!utf8()) return fail();
      } else {
        ++p_;
      }
    }
  }

  bool hex4(unsigned& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ >= end_) return fail();
    const char c = *p_++;
    if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') return true;
    if (c != 'u') return fail();
    unsigned unit = 0;
    if (!hex4(unit)) return fail();
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
    }
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong form, no surrogate, at most U+10FFFF).
  bool utf8() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && s[i] >= lo && s[i] <= hi;
    };
    std::size_t length = 0;
    if (s[0] >= 0xC2 && s[0] <= 0xDF)
      length = cont(1) ? 2 : 0;
    else if (s[0] == 0xE0)
      length = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if (s[0] == 0xED)
      length = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (s[0] >= 0xE1 && s[0] <= 0xEF)
      length = cont(1) && cont(2) ? 3 : 0;
    else if (s[0] == 0xF0)
      length = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (s[0] >= 0xF1 && s[0] <= 0xF3)
      length = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (s[0] == 0xF4)
      length = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (length == 0) return false;
    p_ += length;
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  bool number() {
    const char* start = p_;
    take('-');
    if (take('0')) {
      // no leading zeros
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return fail();
    }
    if (take('.') && !digits()) return fail();
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return leave();
    if (static_cast<std::size_t>(p_ - start) > kMaxPlainNumber) return leave();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail();
    p_ += word.size();
    return true;
  }

  bool value() {
    if (p_ >= end_) return fail();
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        bool escaped = false;
        return string(&ignored, &escaped);
      }
      case '{':
      case '[':
        return container();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An object or array, walked without recursion.
  bool container() {
    std::array<char, kMaxScanDepth> open{};
    int depth = 0;
    open[depth++] = *p_++;
    bool justOpened = true;
    while (depth > 0) {
      skipSpace();
      const char close = open[depth - 1] == '{' ? '}' : ']';
      if (justOpened) {
        justOpened = false;
        if (take(close)) {
          --depth;
          continue;
        }
      } else {
        if (take(close)) {
          --depth;
          continue;
        }
        if (!take(',')) return fail();
        skipSpace();
      }
      if (open[depth - 1] == '{') {
        std::string_view key;
        bool escaped = false;
        if (!string(&key, &escaped)) return false;
        skipSpace();
        if (!take(':')) return fail();
        skipSpace();
      }
      if (p_ < end_ && (*p_ == '{' || *p_ == '[')) {
        if (depth >= kMaxScanDepth) return leave();
        open[depth++] = *p_++;
        justOpened = true;
        continue;
      }
      if (!value()) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  bool settled_ = true;
};

BodyFacts parsedFacts(std::string_view body) {
  BodyFacts facts;
  // The parser reads a NUL byte as the end of the text and drops what follows; no JSON text holds one.
  if (body.find('\0') != std::string_view::npos) return facts;
  const auto object = nlohmann::json::parse(body, nullptr, false);
  if (const auto* token = jsonString(object, "Token")) facts.token = *token;
  const auto* member = jsonMember(object, "TimeStamp");
  if (!member) member = jsonMember(object, "Timestamp");
  if (member && member->is_string()) facts.timestamp = BodyFacts::timestampFrom(member->get<std::string>());
  return facts;
}

}  // namespace

std::optional<Date> BodyFacts::timestampFrom(std::string text) {
  return ExamWindowFacts::timestampFrom(std::move(text));
}

BodyFacts BodyFacts::of(std::string_view body) {
  std::array<Found, 4> found{};
  FactScanner scanner(body);
  if (!scanner.scanObject(found)) {
    if (scanner.settled()) return {};
    return parsedFacts(body);
  }
  BodyFacts facts;
  const auto& token = found[static_cast<int>(Member::token)];
  if (token.text) facts.token = std::string(*token.text);
  const auto& upper = found[static_cast<int>(Member::timeStampUpper)];
  const auto& stamp = upper.present ? upper : found[static_cast<int>(Member::timeStampLower)];
  if (stamp.text) facts.timestamp = timestampFrom(std::string(*stamp.text));
  return facts;
}

}  // namespace qv
