#pragma once

#include <string>
#include <utility>

namespace qv {

// Why a backend answer could not be decoded into the expected record.
struct DecodingError {
  enum class Kind {
    dataCorrupted,  // not JSON, nested too deeply, or a value that cannot be read (such as a date text)
    typeMismatch,   // a value of another JSON kind than the record needs
    keyNotFound,    // a required key is missing
    valueNotFound,  // a required key holds null
  };

  Kind kind = Kind::dataCorrupted;
  std::string description;
  // The body as a whole is no JSON object (or no JSON at all, or beyond the parse's limits), so no other
  // record can be read from it either.
  bool bodyUnusable = false;

  static DecodingError dataCorrupted(std::string text) { return {Kind::dataCorrupted, std::move(text)}; }
  static DecodingError typeMismatch(std::string text) { return {Kind::typeMismatch, std::move(text)}; }
  static DecodingError keyNotFound(std::string text) { return {Kind::keyNotFound, std::move(text)}; }
  static DecodingError valueNotFound(std::string text) { return {Kind::valueNotFound, std::move(text)}; }
};

}  // namespace qv
