#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// Immutable bytes shared between copies: a request body of most of a megabyte passes through the outbox
// and the transfer without being copied.
class SharedBytes {
 public:
  SharedBytes();
  SharedBytes(std::string bytes);  // NOLINT(google-explicit-constructor): a body is written as text
  SharedBytes(const char* bytes);  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return *bytes_; }
  std::string_view view() const { return *bytes_; }
  std::size_t size() const { return bytes_->size(); }
  const char* data() const { return bytes_->data(); }
  bool empty() const { return bytes_->empty(); }

  // By content, not by identity.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedBytes& bytes);

 private:
  std::shared_ptr<const std::string> bytes_;  // never null
};

}  // namespace qv
