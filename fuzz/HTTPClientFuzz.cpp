// The HTTP client's sorting of answers from untrusted outcomes (transport error, status, body): every
// outcome completes exactly once, with the one kind of result its status and body call for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/MessageResponse.h"
#include "core/http/HTTPClient.h"

namespace {

// Answers every request with the outcome it was given, on its own queue, as the real session does.
class ScriptedTransport final : public qv::Transport {
 public:
  qv::TransportResult next;
  std::shared_ptr<qv::DataTask> start(const qv::URLRequest&, Completion completion) override {
    queue_->async([completion = std::move(completion), outcome = next] { completion(outcome); });
    return std::make_shared<qv::DataTask>(++tasks_);
  }
  std::shared_ptr<qv::SerialQueue> callbackQueue() const override { return queue_; }

 private:
  std::shared_ptr<qv::SerialQueue> queue_ = qv::SerialQueue::make("fuzz.http.session");
  std::uint64_t tasks_ = 0;
};

struct World {
  // No files: every log line is dropped, and the clock keeps no anchor.
  qv::LoggerUtil logger{std::nullopt, std::make_shared<qv::MasterClock>(nullptr)};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  qv::HTTPClient client{nullptr, transport, std::make_shared<qv::Token>(), &logger, qv::HTTPClient::noOutbox};
};

World& world() {
  static World* instance = new World();  // kept to the end: its queues may still be asked at exit
  return *instance;
}

// First byte: which parts the outcome has; two bytes of status or error code; the rest is the body.
qv::TransportResult outcomeFrom(std::string_view bytes) {
  qv::TransportResult outcome;
  if (bytes.size() < 3) return outcome;
  const auto flags = static_cast<unsigned char>(bytes[0]);
  const int number = static_cast<unsigned char>(bytes[1]) * 256 + static_cast<unsigned char>(bytes[2]);
  bytes.remove_prefix(3);
  if (flags & 1) outcome.error = qv::URLError{-(number % 3000), "fuzzed"};
  if (flags & 2) outcome.status = number % 1000;
  if (flags & 4) outcome.body = std::string(bytes);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  World& w = world();
  // Nothing of one input may still run when the next begins or the program ends: the exit destroys what
  // the log writer formats with.
  struct Settle {
    World& w;
    ~Settle() {
      w.transport->callbackQueue()->sync([] {});
      w.logger.flush();
    }
  } settle{w};
  const qv::TransportResult outcome = outcomeFrom(bytes);
  w.transport->next = outcome;
  const auto request = qv::URLRequest::make(qv::Settings::testDefaults(),
                                            qv::Endpoint::heartbeat("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  QV_FUZZ_CHECK(request.has_value());
  const auto result = w.client.sendAndWait<qv::MessageResponse>(*request, std::nullopt);

  if (outcome.error) {
    const auto* e = std::get_if<qv::URLError>(&result.error());
    QV_FUZZ_CHECK(!result.ok() && e && e->code == outcome.error->code);
    return 0;
  }
  if (outcome.status && (*outcome.status < 200 || *outcome.status > 299)) {
    const auto* e = std::get_if<qv::HTTPStatusError>(&result.error());
    QV_FUZZ_CHECK(!result.ok() && e && e->status == *outcome.status && e->data == outcome.body);
    return 0;
  }
  if (!outcome.body || outcome.body->empty()) {
    const auto* e = std::get_if<qv::HTTPStatusError>(&result.error());
    QV_FUZZ_CHECK(!result.ok() && e && e->status == outcome.status.value_or(-1) && e->data == outcome.body);
    return 0;
  }
  // A body: the expected record, else the backend's error object, else the record's decoding error.
  const bool decodes = qv::JSONCamelCaseParser<qv::MessageResponse>().parse(*outcome.body).ok();
  const bool backendError = qv::BackendError::parse(*outcome.body).ok();
  if (decodes) {
    QV_FUZZ_CHECK(result.ok());
  } else if (backendError) {
    QV_FUZZ_CHECK(!result.ok() && std::holds_alternative<qv::BackendError>(result.error()));
  } else {
    QV_FUZZ_CHECK(!result.ok() && std::holds_alternative<qv::DecodingError>(result.error()));
  }
  return 0;
}
