#include "core/http/ClientError.h"

namespace qv {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string errorDescription(const ClientError& error) {
  return std::visit(Overloaded{
                        [](const URLError& e) { return e.description + " (" + std::to_string(e.code) + ")"; },
                        [](const HTTPStatusError& e) { return "HTTP " + std::to_string(e.status); },
                        [](const BackendError& e) { return e.errorDescription(); },
                        [](const DecodingError& e) { return e.description; },
                        [](const OtherError& e) { return e.description; },
                    },
                    error);
}

}  // namespace qv
