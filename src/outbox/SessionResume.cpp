#include "outbox/SessionResume.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "core/LoggerUtil.h"
#include "core/Token.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxFolder.h"
#include "runtime/DurableFile.h"
#include "runtime/Fatal.h"

namespace qv {
namespace {

constexpr const char* kUnreadable = "Sessionsfilen kunne ikke læses; almindelig opstart";

std::optional<Date> finiteDate(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double seconds = it->get<double>();
  if (!std::isfinite(seconds)) return std::nullopt;
  return Date(seconds);
}

// The record of the file; none when a key is missing or of the wrong kind.
std::optional<std::pair<SessionResume::Saved, Date>> decode(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto signIn = json.find("signIn");
  const auto closedAt = finiteDate(json, "closedAt");
  const auto examEnd = finiteDate(json, "examEnd");
  if (signIn == json.end() || !signIn->is_object() || !closedAt || !examEnd) return std::nullopt;
  auto decoded = SignInResponse::fromJson(*signIn, DateForm::referenceSeconds);
  if (!decoded) return std::nullopt;
  return std::make_pair(SessionResume::Saved{std::move(decoded.value()), *closedAt}, *examEnd);
}

}  // namespace

SessionResume::SessionResume(Dependencies dependencies) : deps_(std::move(dependencies)) {
  QV_CHECK(deps_.token != nullptr, "SessionResume needs the session token");
  QV_CHECK(deps_.logger != nullptr, "SessionResume needs the log");
}

LoggerUtil& SessionResume::logger() const {
  return *deps_.logger;  // checked at construction
}

const Token& SessionResume::token() const {
  return *deps_.token;
}

std::optional<std::filesystem::path> SessionResume::file() const {
  const auto folder = deps_.folder ? deps_.folder() : std::nullopt;
  if (!folder) return std::nullopt;
  return *folder / kFileName;
}

void SessionResume::setCurrent(SignInResponse signIn) {
  std::lock_guard lock(lock_);
  current_ = std::move(signIn);
}

bool SessionResume::save(Date closedAt, std::optional<Date> examEnd) {
  std::optional<SignInResponse> signIn;
  {
    std::lock_guard lock(lock_);
    signIn = current_;
  }
  if (!signIn || !token().isValid()) return false;
  if (!examEnd || !(*examEnd > closedAt)) return false;
  const auto path = file();
  if (!path) return false;

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  auto answer = signIn->toJson(DateForm::referenceSeconds);
  // The reading side tells an answer with an exam by the "exam" key alone.
  if (!signIn->hasExam) answer.erase("exam");
  record["signIn"] = std::move(answer);
  record["closedAt"] = closedAt.seconds;
  record["examEnd"] = examEnd->seconds;
  std::string text;
  try {
    text = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  const auto box = deps_.store ? deps_.store->seal(text) : std::nullopt;
  if (!box) return false;

  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    logger().write("Sessionsfilen kunne ikke gemmes: " + error.message(), LogLevel::warning);
    return false;
  }
  const auto written = writeFileDurably(*path, *box);
  if (!written) {
    logger().write("Sessionsfilen kunne ikke gemmes: " + written.error(), LogLevel::warning);
    return false;
  }
  return true;
}

std::optional<SessionResume::Saved> SessionResume::take(Date now) {
  const auto path = file();
  if (!path) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, error))) return std::nullopt;

  const auto bytes = outbox_folder::readBounded(*path, kMaxFileBytes);
  const auto opened = bytes && deps_.store ? deps_.store->open(bytes.value()) : std::nullopt;
  auto record = opened ? decode(*opened) : std::nullopt;
  if (!record) {
    logger().write(kUnreadable, LogLevel::warning);
    remove();
    return std::nullopt;
  }
  auto& [saved, examEnd] = *record;

  const double age = now.seconds - saved.closedAt.seconds;
  if (age < -kFutureToleranceSeconds || age > kMaxAgeSeconds) {
    logger().write("Sessionsfilen er " + std::to_string(static_cast<long long>(age)) +
                       " sek. gammel (grænse " + std::to_string(static_cast<int>(kMaxAgeSeconds)) +
                       " sek.); almindelig opstart",
                   LogLevel::info);
    remove();
    return std::nullopt;
  }
  const auto& signIn = saved.signIn;
  const bool usable =
      now < examEnd &&
      (signIn.result == SignInStatus::ok || signIn.result == SignInStatus::okAlreadySignedIn) &&
      Token::isValidText(signIn.token) && signIn.hasExam;
  if (!usable) {
    logger().write("Prøven i sessionsfilen er slut; almindelig opstart", LogLevel::info);
    remove();
    return std::nullopt;
  }
  remove();
  return std::move(saved);
}

void SessionResume::remove() {
  if (const auto path = file()) (void)outbox_folder::removeFile(*path);
}

}  // namespace qv
