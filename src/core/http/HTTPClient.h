#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/LoggerUtil.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/URLRequest.h"
#include "core/http/ClientError.h"
#include "core/http/DataTask.h"
#include "core/http/OutboxSink.h"
#include "core/http/Transport.h"
#include "runtime/Fatal.h"
#include "runtime/Result.h"
#include "runtime/Semaphore.h"

namespace qv {

class CurlRuntime;
class MasterClock;
class Token;
struct Settings;

// Carries every call of the backend's JSON API over one HTTPS session. It sorts each outcome into the
// decoded answer or a typed failure, writes one warning line per failure into the caller's log block, and
// never retries, stores or judges the result code inside an answer. Completions run on the session's
// serial callback queue and hold no reference to the client.
class HTTPClient {
 public:
  template <class T>
  using Completion = std::function<void(Result<T, ClientError>)>;

  // A client that carries no sensor data (the sign-in, the system checks): it has no outbox, and
  // sendSensorData() on it is a programming error.
  struct NoOutbox {};
  static constexpr NoOutbox noOutbox{};

  // `logger` required. `outbox`: where sendSensorData() stores what it could not send; required.
  // `token` gates the sensor-data path; required. `settings`: the backend a monitoring record is sent to;
  // required by sendSensorData(const Requestable&).
  HTTPClient(std::shared_ptr<MasterClock> clock, std::shared_ptr<Transport> session,
             std::shared_ptr<const Token> token, LoggerUtil* logger, std::shared_ptr<OutboxSink> outbox,
             std::shared_ptr<const Settings> settings = nullptr);
  HTTPClient(std::shared_ptr<MasterClock> clock, std::shared_ptr<Transport> session,
             std::shared_ptr<const Token> token, LoggerUtil* logger, NoOutbox);
  // A client without an outbox on a new HTTPS session of `curl` (libcurl; TLS 1.2 at least; the CA file
  // of `settings` trusted too); `settings` and `curl` are required.
  static std::shared_ptr<HTTPClient> make(std::shared_ptr<const Settings> settings,
                                          std::shared_ptr<CurlRuntime> curl,
                                          std::shared_ptr<const Token> token, LoggerUtil* logger,
                                          std::shared_ptr<MasterClock> clock = nullptr);
  // Writes "deinit http client"; running requests go on.
  virtual ~HTTPClient();

  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends at once and returns the started task; `completion` runs exactly once on the callback queue.
  template <class P>
  std::shared_ptr<DataTask> send(const URLRequest& request, std::optional<LogContextId> ctx, const P& parser,
                                 Completion<typename P::ItemType> completion);
  template <class T>
  std::shared_ptr<DataTask> send(const URLRequest& request, std::optional<LogContextId> ctx,
                                 Completion<T> completion) {
    return send(request, ctx, JSONCamelCaseParser<T>(), std::move(completion));
  }
  // Blocks the caller until the answer arrives (up to the request's time-limits). Calling it on the main
  // queue is a programming error that ends the process; on the session's callback queue it fails at once.
  template <class T>
  Result<T, ClientError> sendAndWait(const URLRequest& request, std::optional<LogContextId> ctx);

  // The upload path of monitoring data: gated on the session token, then on `window`, the exam-window
  // rule's verdict, which the caller that holds the exam decided (ExamWindow::verdict), then on the
  // upload switch; a send that fails in a retryable way is handed to the outbox with the verdict beside
  // it, and the outbox stores it on its own queue. Returns the task when sent.
  // `onComplete` runs exactly once: before returning when nothing is sent, else on the callback queue.
  std::shared_ptr<DataTask> sendSensorData(const URLRequest& request, ExamWindowVerdict window,
                                           std::optional<LogContextId> ctx,
                                           std::function<void()> onComplete = {});
  // The same for a monitoring record, whose body is built only when it passes the token and the window.
  std::shared_ptr<DataTask> sendSensorData(const Requestable& record, ExamWindowVerdict window,
                                           std::optional<LogContextId> ctx,
                                           std::function<void()> onComplete = {});

  // The one definition of a failure worth sending again later.
  static bool isRetryable(const ClientError& error);

  const std::shared_ptr<MasterClock>& clock() const { return clock_; }
  const std::shared_ptr<Transport>& session() const { return session_; }

 private:
  // Decodes a body into the caller's record; the decoding error when it cannot.
  using Decode = std::function<std::optional<DecodingError>(std::string_view body)>;
  std::shared_ptr<DataTask> sendClassified(const URLRequest& request, std::optional<LogContextId> ctx,
                                           Decode decode,
                                           std::function<void(std::optional<ClientError>)> done);
  // The session token, then the window's verdict; false, with the reason in the log under the request
  // name `name`, when the record is not to go out.
  bool passesGates(const std::string& name, ExamWindowVerdict window, std::optional<LogContextId> ctx) const;
  // Into the outbox while uploads are switched off, else out, handing a retryable failure to the outbox.
  // `name`: the request name of the path's lines.
  std::shared_ptr<DataTask> storeOrSend(URLRequest request, const std::string& name,
                                        std::optional<LogContextId> ctx, std::function<void()> onComplete);
  LoggerUtil& logger() const;

  std::shared_ptr<MasterClock> clock_;  // held for the owner; no operation reads it
  std::shared_ptr<Transport> session_;
  const std::shared_ptr<const Token> token_;
  LoggerUtil* logger_;
  std::shared_ptr<OutboxSink> outbox_;
  std::shared_ptr<const Settings> settings_;
};

// The request label of the log: "https://..." + the address's path (the whole address when the path is
// empty), or "unknown" without an address.
std::string shortLogDescription(const std::optional<std::string>& url);

template <class P>
std::shared_ptr<DataTask> HTTPClient::send(const URLRequest& request, std::optional<LogContextId> ctx,
                                           const P& parser, Completion<typename P::ItemType> completion) {
  using T = typename P::ItemType;
  auto value = std::make_shared<std::optional<T>>();
  Decode decode = [parser, value](std::string_view body) -> std::optional<DecodingError> {
    auto parsed = parser.parse(body);
    if (!parsed) return std::move(parsed.error());
    value->emplace(std::move(parsed.value()));
    return std::nullopt;
  };
  return sendClassified(request, ctx, std::move(decode),
                        [value, completion = std::move(completion)](std::optional<ClientError> error) {
                          if (!completion) return;
                          if (error) {
                            completion(Result<T, ClientError>::failure(std::move(*error)));
                          } else {
                            completion(Result<T, ClientError>::success(std::move(**value)));
                          }
                        });
}

template <class T>
Result<T, ClientError> HTTPClient::sendAndWait(const URLRequest& request, std::optional<LogContextId> ctx) {
  QV_CHECK(!mainQueue()->isCurrent(), "HTTPClient::sendAndWait blocks its caller: not on the main queue");
  if (session_->callbackQueue()->isCurrent()) {
    return Result<T, ClientError>::failure(
        OtherError{"Quorvantis", 1, "waiting for an answer on the HTTP callback queue"});
  }
  auto outcome = std::make_shared<std::optional<Result<T, ClientError>>>();
  auto done = std::make_shared<Semaphore>(0);
  send<T>(request, ctx, [outcome, done](Result<T, ClientError> result) {
    outcome->emplace(std::move(result));
    done->signal();
  });
  done->wait();
  return std::move(**outcome);
}

}  // namespace qv
