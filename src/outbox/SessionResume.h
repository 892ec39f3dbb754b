#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/api/SignInResponse.h"
#include "runtime/Date.h"

namespace qv {

class LoggerUtil;
class OfflineStore;
class Token;

// The sign-in of a running exam, sealed into "session.qvsess" when the system quits the client during a
// waiting or running exam, so that a start within 180 seconds continues without a new login. The file
// is the outbox's sealed box (nonce, ciphertext, tag) of one JSON object with "signIn", "closedAt" and
// "examEnd"; every date in it is seconds since 2001-01-01. Whoever finds the file deletes it.
class SessionResume {
 public:
  struct Dependencies {
    // The storage folder; none means there is no file.
    std::function<std::optional<std::filesystem::path>()> folder;
    // Seals and opens under the outbox key.
    std::shared_ptr<OfflineStore> store;
    // Required.
    LoggerUtil* logger = nullptr;
    // The session token; required.
    std::shared_ptr<const Token> token;
  };

  struct Saved {
    SignInResponse signIn;
    Date closedAt;
  };

  static constexpr std::string_view kFileName = "session.qvsess";
  static constexpr double kMaxAgeSeconds = 180;
  // A closing time this far ahead of the start still counts: the two clocks may differ a little.
  static constexpr double kFutureToleranceSeconds = 5;
  // No session file larger than this is read.
  static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

  explicit SessionResume(Dependencies dependencies);

  // The sign-in of the running exam; set whenever the sensors start with one.
  void setCurrent(SignInResponse signIn);

  // Seals the current sign-in with the closing time and the exam's end; true when the file is written.
  // Refuses silently without a sign-in, without a valid session token, without a storage folder or when
  // the exam's end is not after the closing time.
  bool save(Date closedAt, std::optional<Date> examEnd);
  // The saved sign-in and its closing time when the file is fresh and its exam still runs; deletes the
  // file whenever there is one.
  std::optional<Saved> take(Date now);
  // Deletes the file; silent.
  void remove();

 private:
  std::optional<std::filesystem::path> file() const;
  LoggerUtil& logger() const;
  const Token& token() const;

  Dependencies deps_;
  std::mutex lock_;  // guards current_
  std::optional<SignInResponse> current_;
};

}  // namespace qv
