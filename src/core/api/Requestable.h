#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/ExamWindowFacts.h"

namespace qv {

struct Settings;

// Header fields in the order they are set.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The description of one backend request.
class Requestable {
 public:
  virtual ~Requestable() = default;
  // The backend base URL of `settings` followed by "/mac/".
  virtual std::string baseURL(const Settings& settings) const = 0;
  // Relative to baseURL().
  virtual std::string path() const = 0;
  virtual std::string method() const = 0;
  // With the client credential of `settings`.
  virtual HeaderFields headers(const Settings& settings) const = 0;
  // The JSON body, or none.
  virtual std::optional<std::string> body() const = 0;
  // Seconds.
  virtual double timeout() const = 0;
  // The token and time stamp written into the body of a monitoring record; none for other calls.
  virtual std::optional<ExamWindowFacts> examWindowFacts() const { return std::nullopt; }
  // The name the outbox stores and replays the call under ("AddAdapter"); none for a call it does not keep.
  virtual std::optional<std::string> storedCallName() const { return std::nullopt; }
};

}  // namespace qv
