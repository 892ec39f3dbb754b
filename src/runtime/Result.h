#pragma once

#include <utility>
#include <variant>

#include "runtime/Fatal.h"

namespace qv {

// Success or error, handed to completion callbacks (no exceptions cross threads). Reading the side that
// is not there is a programming error and stops the process.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return *std::get_if<0>(&checked(0)); }
  const T& value() const { return *std::get_if<0>(&checked(0)); }
  E& error() { return *std::get_if<1>(&checked(1)); }
  const E& error() const { return *std::get_if<1>(&checked(1)); }

 private:
  template <std::size_t I, class A>
  Result(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}

  std::variant<T, E>& checked(std::size_t side) {
    QV_CHECK(v_.index() == side,
             side == 0 ? "Result: value() read from a failure" : "Result: error() read from a success");
    return v_;
  }
  const std::variant<T, E>& checked(std::size_t side) const {
    return const_cast<Result*>(this)->checked(side);
  }

  std::variant<T, E> v_;
};

}  // namespace qv
