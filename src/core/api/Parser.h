#pragma once

#include <string_view>

#include "core/api/DecodingError.h"
#include "runtime/Result.h"

namespace qv {

// Turns the raw bytes of a backend answer into one record.
template <class Item>
class Parser {
 public:
  using ItemType = Item;

  virtual ~Parser() = default;
  virtual Result<Item, DecodingError> parse(std::string_view data) const = 0;
};

}  // namespace qv
