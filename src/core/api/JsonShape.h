#pragma once

#include <span>
#include <string_view>

namespace qv {

struct JsonShape;

// One key that a record reads, as matched (after the key rewrite), with the shape of its value.
struct JsonField {
  std::string_view key;
  const JsonShape* shape;
};

// What a decoder reads of a JSON value, so that a parse can keep that and skip everything else. A value of
// another kind than its shape expects is kept as its kind alone (a text as "", an array as [], an object
// as {}): a lenient reader refuses it for its kind and never looks further.
struct JsonShape {
  enum class Kind {
    whole,     // everything, keys rewritten at every level
    scalar,    // a number, text, Boolean or null
    textList,  // an array of texts; from its first element that is no text on, only a null is kept
    record,    // an object of which only the keys in `fields` are kept
  };

  Kind kind = Kind::whole;
  std::span<const JsonField> fields;  // a record's

  static constexpr JsonShape record(std::span<const JsonField> fields) { return {Kind::record, fields}; }
};

inline constexpr JsonShape kWholeJson{JsonShape::Kind::whole, {}};
inline constexpr JsonShape kScalarJson{JsonShape::Kind::scalar, {}};
inline constexpr JsonShape kTextListJson{JsonShape::Kind::textList, {}};

}  // namespace qv
