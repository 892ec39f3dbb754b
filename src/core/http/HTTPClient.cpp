#include "core/http/HTTPClient.h"

#include "core/Settings.h"
#include "core/Token.h"
#include "core/UrlComponents.h"
#include "core/api/MessageResponse.h"
#include "core/http/CurlTransport.h"
#include "runtime/Fatal.h"

namespace qv {
namespace {

// The name of a monitoring request in the sensor-data path's lines: the last component of its path.
std::string requestName(std::optional<std::string> lastComponent) {
  return lastComponent.value_or("kald");
}

void classify(const TransportResult& outcome, const std::string& label, std::optional<LogContextId> ctx,
              LoggerUtil& log, const std::function<std::optional<DecodingError>(std::string_view)>& decode,
              const std::function<void(std::optional<ClientError>)>& done) {
  auto warn = [&](const std::string& line) { log.write(label + line, LogLevel::warning, 1, ctx); };

  if (outcome.error) {
    warn(" transport: " + std::to_string(outcome.error->code));
    done(ClientError(*outcome.error));
    return;
  }
  if (outcome.status && (*outcome.status < 200 || *outcome.status > 299)) {
    warn(" HTTP " + std::to_string(*outcome.status));
    done(ClientError(HTTPStatusError{*outcome.status, outcome.body}));
    return;
  }
  if (outcome.body && !outcome.body->empty()) {
    auto decodingError = decode(*outcome.body);
    if (!decodingError) {
      log.write(label + " ✅", LogLevel::debug, 0);
      done(std::nullopt);
      return;
    }
    // A body that is no JSON object cannot be the backend's error object either: it is not read again.
    if (!decodingError->bodyUnusable) {
      auto backendError = BackendError::parse(*outcome.body);
      if (backendError) {
        log.write(backendError.value().message, LogLevel::info, 0);
        done(ClientError(std::move(backendError.value())));
        return;
      }
    }
    warn(" decode error: " + decodingError->description + " (" + std::to_string(outcome.body->size()) +
         " bytes) ❌");
    done(ClientError(std::move(*decodingError)));
    return;
  }
  const int status = outcome.status.value_or(-1);
  warn(" empty body (HTTP " + std::to_string(status) + ")");
  done(ClientError(HTTPStatusError{status, outcome.body}));
}

}  // namespace

std::string shortLogDescription(const std::optional<std::string>& url) {
  if (!url) return "unknown";
  const auto components = UrlComponents::parse(*url);
  const std::string path = components ? components->path() : std::string();
  return "https://..." + (path.empty() ? *url : path);
}

HTTPClient::HTTPClient(std::shared_ptr<MasterClock> clock, std::shared_ptr<Transport> session,
                       std::shared_ptr<const Token> token, LoggerUtil* logger,
                       std::shared_ptr<OutboxSink> outbox, std::shared_ptr<const Settings> settings)
    : clock_(std::move(clock)),
      session_(std::move(session)),
      token_(std::move(token)),
      logger_(logger),
      outbox_(std::move(outbox)),
      settings_(std::move(settings)) {
  QV_CHECK(token_ != nullptr, "the HTTP client needs the session token");
  QV_CHECK(logger_ != nullptr, "the HTTP client needs the log");
  QV_CHECK(outbox_ != nullptr, "the HTTP client needs the outbox");
}

HTTPClient::HTTPClient(std::shared_ptr<MasterClock> clock, std::shared_ptr<Transport> session,
                       std::shared_ptr<const Token> token, LoggerUtil* logger, NoOutbox)
    : clock_(std::move(clock)), session_(std::move(session)), token_(std::move(token)), logger_(logger) {
  QV_CHECK(token_ != nullptr, "the HTTP client needs the session token");
  QV_CHECK(logger_ != nullptr, "the HTTP client needs the log");
}

std::shared_ptr<HTTPClient> HTTPClient::make(std::shared_ptr<const Settings> settings,
                                             std::shared_ptr<CurlRuntime> curl,
                                             std::shared_ptr<const Token> token, LoggerUtil* logger,
                                             std::shared_ptr<MasterClock> clock) {
  QV_CHECK(settings != nullptr, "the HTTP client needs the settings");
  auto session = CurlTransport::make(std::move(curl), {.caFile = settings->caFile});
  return std::make_shared<HTTPClient>(std::move(clock), std::move(session), std::move(token), logger,
                                      noOutbox);
}

HTTPClient::~HTTPClient() {
  logger().write("deinit http client", LogLevel::info, 0);
}

LoggerUtil& HTTPClient::logger() const {
  return *logger_;  // checked at construction
}

std::shared_ptr<DataTask> HTTPClient::sendClassified(const URLRequest& request,
                                                     std::optional<LogContextId> ctx, Decode decode,
                                                     std::function<void(std::optional<ClientError>)> done) {
  LoggerUtil* log = &logger();
  return session_->start(request,
                         [label = shortLogDescription(request.url), ctx, log, decode = std::move(decode),
                          done = std::move(done)](TransportResult outcome) {
                           classify(outcome, label, ctx, *log, decode, done);
                         });
}

bool HTTPClient::passesGates(const std::string& name, ExamWindowVerdict window,
                             std::optional<LogContextId> ctx) const {
  if (!token_->isValid()) {
    logger().write("Intet gyldigt token endnu; " + name + " sendes ikke", LogLevel::info, 1, ctx);
    return false;
  }
  if (window == ExamWindowVerdict::outsideWindow) {
    logger().write(name + " har TimeStamp uden for prøvetiden og sendes ikke", LogLevel::warning, 1, ctx);
    return false;
  }
  return true;
}

std::shared_ptr<DataTask> HTTPClient::sendSensorData(const URLRequest& request, ExamWindowVerdict window,
                                                     std::optional<LogContextId> ctx,
                                                     std::function<void()> onComplete) {
  QV_CHECK(outbox_ != nullptr, "a client without an outbox carries no sensor data");
  const std::string name = requestName(request.lastPathComponent());
  if (!passesGates(name, window, ctx)) {
    if (onComplete) onComplete();
    return nullptr;
  }
  URLRequest judged = request;
  judged.examWindow = window;
  return storeOrSend(std::move(judged), name, ctx, std::move(onComplete));
}

std::shared_ptr<DataTask> HTTPClient::sendSensorData(const Requestable& record, ExamWindowVerdict window,
                                                     std::optional<LogContextId> ctx,
                                                     std::function<void()> onComplete) {
  QV_CHECK(outbox_ != nullptr, "a client without an outbox carries no sensor data");
  QV_CHECK(settings_ != nullptr, "the sensor-data path needs the settings");
  const std::string path = record.path();
  const std::string last = path.substr(path.rfind('/') + 1);
  const std::string name = requestName(last.empty() ? std::nullopt : std::optional(last));
  std::optional<URLRequest> request =
      passesGates(name, window, ctx) ? URLRequest::make(*settings_, record) : std::nullopt;
  if (!request) {
    if (onComplete) onComplete();
    return nullptr;
  }
  request->examWindow = window;
  return storeOrSend(std::move(*request), name, ctx, std::move(onComplete));
}

std::shared_ptr<DataTask> HTTPClient::storeOrSend(URLRequest request, const std::string& name,
                                                  std::optional<LogContextId> ctx,
                                                  std::function<void()> onComplete) {
  if (outbox_->isUploadDisabled()) {
    // The store logs its own refusals; this line is only for debugging.
    outbox_->saveLater(std::move(request), [log = &logger(), name](bool stored) {
      log->write("Dataafsendelse er slået fra (DisableClientUpload): " + name + " " +
                     (stored ? "gemt offline" : "sendes ikke"),
                 LogLevel::debug, 0);
    });
    if (onComplete) onComplete();
    return nullptr;
  }
  auto kept = std::make_shared<const URLRequest>(std::move(request));
  // A failed send goes to the outbox's own queue: this callback queue serves every answer of the session
  // and does not wait for the disk.
  return send<MessageResponse>(*kept, ctx,
                               [store = outbox_, kept, onComplete = std::move(onComplete)](
                                   Result<MessageResponse, ClientError> result) {
                                 if (!result && isRetryable(result.error())) store->saveLater(*kept);
                                 if (onComplete) onComplete();
                               });
}

bool HTTPClient::isRetryable(const ClientError& error) {
  if (const auto* status = std::get_if<HTTPStatusError>(&error)) {
    switch (status->status) {
      case 408:
      case 425:
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
      case -1:
        return true;
      default:
        return status->status >= 200 && status->status <= 299;
    }
  }
  if (const auto* other = std::get_if<OtherError>(&error)) return other->domain == URLError::kDomain;
  return std::holds_alternative<DecodingError>(error) || std::holds_alternative<URLError>(error);
}

}  // namespace qv
