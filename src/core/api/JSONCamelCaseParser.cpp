#include "core/api/JSONCamelCaseParser.h"

#include <string>
#include <utility>
#include <vector>

#include "core/api/KeyRewrite.h"

namespace qv {
namespace {

using json = nlohmann::json;

// The shape of one element of a text list: a text is kept, anything else ends the list.
constexpr JsonShape kListElement{JsonShape::Kind::scalar, {}};

const JsonShape* fieldShape(const JsonShape& record, const std::string& key) {
  for (const JsonField& field : record.fields) {
    if (field.key == key) return field.shape;
  }
  return nullptr;
}

// Builds what the shape reads while the text is read, so that keys are rewritten in text order (the later
// duplicate wins), skipped values never become documents, and the nesting and the number of values are
// bounded before anything recursive touches them.
class ShapedBuilder {
 public:
  explicit ShapedBuilder(const JsonShape& shape) : rootShape_(&shape) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    return scalar(json(value));
  }
  bool string(json::string_t& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool key(json::string_t& value) {
    if (skipDepth_ > 0) return true;
    const JsonShape& object = *frames_.back().shape;
    key_ = rewrittenKey(value);
    keyShape_ = object.kind == JsonShape::Kind::whole ? &object : fieldShape(object, key_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception&) {
    // The library's message quotes the offending bytes, which need not be valid UTF-8.
    error_ = "The given data was not valid JSON (at byte " + std::to_string(position) + ").";
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // An open container that is being kept.
  struct Frame {
    json* value;
    const JsonShape* shape;  // whole or record for an object, whole or textList for an array
    bool listEnded = false;  // a text list that met an element that is no text
  };

  // The shape of the value that comes next; null when it is skipped.
  const JsonShape* nextShape() const {
    if (skipDepth_ > 0) return nullptr;
    if (frames_.empty()) return rootShape_;
    const Frame& parent = frames_.back();
    if (parent.value->is_object()) return keyShape_;
    if (parent.shape->kind == JsonShape::Kind::whole) return parent.shape;
    return parent.listEnded ? nullptr : &kListElement;
  }

  bool counted() {
    if (++values_ <= kMaxJsonValues) return true;
    error_ =
        "The given data was too large to decode (more than " + std::to_string(kMaxJsonValues) + " values).";
    return false;
  }

  // A null in place of the first element that is no text: the list is malformed, whatever follows.
  void endList() {
    place(json(nullptr));
    frames_.back().listEnded = true;
  }

  bool scalar(json&& value) {
    if (!counted()) return false;
    const JsonShape* shape = nextShape();
    if (shape == nullptr) return true;
    if (shape == &kListElement) {
      if (value.is_string()) {
        place(std::move(value));
      } else {
        endList();
      }
      return true;
    }
    const bool wanted = shape->kind == JsonShape::Kind::whole || shape->kind == JsonShape::Kind::scalar;
    place(wanted || !value.is_string() ? std::move(value) : json(json::value_t::string));
    return true;
  }

  bool open(json::value_t type) {
    if (!counted()) return false;
    if (frames_.size() + skipDepth_ >= kMaxJsonNesting) {
      error_ = "The given data was not valid JSON (nested more than " + std::to_string(kMaxJsonNesting) +
               " levels).";
      return false;
    }
    const JsonShape* shape = nextShape();
    if (shape == &kListElement) endList();
    if (shape == nullptr || shape == &kListElement) {
      ++skipDepth_;
      return true;
    }
    const bool fits = shape->kind == JsonShape::Kind::whole ||
                      (type == json::value_t::object && shape->kind == JsonShape::Kind::record) ||
                      (type == json::value_t::array && shape->kind == JsonShape::Kind::textList);
    // Pointers stay valid: a parent is only appended to after its open child has been closed.
    json& value = place(json(type));
    if (fits) {
      frames_.push_back({&value, shape});
    } else {
      ++skipDepth_;  // kept as its kind alone
    }
    return true;
  }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  json& place(json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    json& parent = *frames_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return slot;
  }

  const JsonShape* rootShape_;
  json root_;
  std::vector<Frame> frames_;
  std::size_t skipDepth_ = 0;  // open containers inside a skipped value
  std::size_t values_ = 0;
  std::string key_;                      // the rewritten key of the value that comes next
  const JsonShape* keyShape_ = nullptr;  // its shape; null when the record does not read it
  std::string error_;
};

}  // namespace

Result<nlohmann::json, DecodingError> parseRewritingKeys(std::string_view data, const JsonShape& shape) {
  using R = Result<nlohmann::json, DecodingError>;
  ShapedBuilder builder(shape);
  bool parsed = false;
  try {
    parsed = json::sax_parse(data, &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    std::string error = builder.error();
    if (error.empty()) error = "The given data was not valid JSON.";
    DecodingError failure = DecodingError::dataCorrupted(std::move(error));
    failure.bodyUnusable = true;
    return R::failure(std::move(failure));
  }
  return R::success(std::move(builder.root()));
}

}  // namespace qv
