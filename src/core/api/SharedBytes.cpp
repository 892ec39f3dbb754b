#include "core/api/SharedBytes.h"

#include <ostream>

namespace qv {
namespace {

// One empty value for every default-constructed instance; never destroyed, so nothing runs at exit.
const std::shared_ptr<const std::string>& emptyBytes() {
  static const auto* empty = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return *empty;
}

}  // namespace

SharedBytes::SharedBytes() : bytes_(emptyBytes()) {}

SharedBytes::SharedBytes(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

SharedBytes::SharedBytes(const char* bytes) : bytes_(std::make_shared<const std::string>(bytes)) {}

std::ostream& operator<<(std::ostream& out, const SharedBytes& bytes) {
  return out << bytes.str();
}

}  // namespace qv
