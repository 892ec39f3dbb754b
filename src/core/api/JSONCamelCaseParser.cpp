#include "core/api/JSONCamelCaseParser.h"

#include <string>
#include <utility>
#include <vector>

#include "core/api/KeyRewrite.h"

namespace qv {
namespace {

using json = nlohmann::json;

// Builds the document while it is read, so that keys are rewritten in text order (the later duplicate
// wins) and the nesting is bounded before anything recursive touches it.
class RewritingBuilder {
 public:
  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return add(json(value)); }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool key(json::string_t& value) {
    key_ = rewrittenKey(value);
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
  json& place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return slot;
  }
  bool add(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json::value_t type) {
    if (open_.size() >= kMaxJsonNesting) {
      error_ = "The given data was not valid JSON (nested more than " + std::to_string(kMaxJsonNesting) +
               " levels).";
      return false;
    }
    // Pointers stay valid: a parent is only appended to after its open child has been closed.
    open_.push_back(&place(json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<nlohmann::json, DecodingError> parseRewritingKeys(std::string_view data) {
  using R = Result<nlohmann::json, DecodingError>;
  RewritingBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(data, &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    std::string error = builder.error();
    if (error.empty()) error = "The given data was not valid JSON.";
    return R::failure(DecodingError::dataCorrupted(std::move(error)));
  }
  return R::success(std::move(builder.root()));
}

}  // namespace qv
