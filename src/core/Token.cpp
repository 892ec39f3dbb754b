#include "core/Token.h"

#include "runtime/Ascii.h"

namespace qv {

namespace {
const std::string kEmpty;

}  // namespace

Token::Token() : current_(&kEmpty) {}

std::string Token::value() const {
  return *current_.load(std::memory_order_acquire);
}

void Token::setValue(std::string value) {
  std::lock_guard lock(writeMutex_);
  kept_.push_back(std::make_unique<const std::string>(std::move(value)));
  current_.store(kept_.back().get(), std::memory_order_release);
}

bool Token::isValid() const {
  return isValidText(*current_.load(std::memory_order_acquire));
}

bool Token::isValidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace qv
