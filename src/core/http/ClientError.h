#pragma once

#include <string>
#include <variant>

#include "core/api/DecodingError.h"
#include "core/http/BackendError.h"
#include "core/http/HTTPStatusError.h"
#include "core/http/URLError.h"

namespace qv {

// An error of some other origin, with the domain and code it carries.
struct OtherError {
  std::string domain;
  int code = 0;
  std::string description;
};

// Every failure a backend call can end in.
using ClientError = std::variant<URLError, HTTPStatusError, BackendError, DecodingError, OtherError>;

// What callers write when they log an error's description.
std::string errorDescription(const ClientError& error);

}  // namespace qv
