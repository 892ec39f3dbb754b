// What one answer costs the HTTP client's callback queue while it is decoded: time, and the peak of the
// heap above what was live before (every allocation of the process is counted). "Before" is the way
// answers were read until the parse learnt what each record reads: the whole document built, keys no
// record reads included, and a body that is no object read a second time for the backend's error object.
// "After" is the client's own path. Bodies: 16 MB (the transport's cap) of tiny values as the whole body
// and under a key nobody reads, 16 MB of texts under such a key (one text, and 80000 texts, which stays
// under the value cap), and a real sign-in and heartbeat answer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/api/JSONCamelCaseParser.h"
#include "core/api/KeyRewrite.h"
#include "core/api/MessageResponse.h"
#include "core/api/SignInResponse.h"
#include "core/http/BackendError.h"
#include "core/http/CurlTransport.h"

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live =
      gLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void released(void* p) {
  if (p == nullptr) return;
  gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n) {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                     ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void operator delete(void* p) noexcept {
  released(p);
}
void operator delete[](void* p) noexcept {
  released(p);
}
void operator delete(void* p, std::size_t) noexcept {
  released(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  released(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  released(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  released(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  released(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  released(p);
}

namespace qv {
namespace {

using json = nlohmann::json;

// The earlier reader, as it was: every value of the answer becomes part of one document.
class WholeDocumentBuilder {
 public:
  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return add(json(value)); }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool key(json::string_t& value) {
    key_ = rewrittenKey(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json& root() { return root_; }

 private:
  json& place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return slot;
  }
  bool add(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json::value_t type) {
    if (open_.size() >= kMaxJsonNesting) return false;
    open_.push_back(&place(json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
};

std::optional<json> wholeDocument(std::string_view body) {
  WholeDocumentBuilder builder;
  if (!json::sax_parse(body, &builder, json::input_format_t::json, /*strict=*/true)) return std::nullopt;
  return std::move(builder.root());
}

// The decoding step of the client's sorting of an answer, the earlier way.
template <class T>
bool decodeBefore(std::string_view body) {
  if (auto document = wholeDocument(body)) {
    if (decodeRecord<T>(*document, DateForm::backendText)) return true;
  }
  auto again = wholeDocument(body);
  return again && BackendError::fromJson(*again).ok();
}

// The same step as the client takes it now.
template <class T>
bool decodeAfter(std::string_view body) {
  auto record = JSONCamelCaseParser<T>().parse(body);
  if (record) return true;
  return !record.error().bodyUnusable && BackendError::parse(body).ok();
}

constexpr std::size_t kBodyBytes = CurlTransport::kMaxBodyBytes;

// `head`, then `element` repeated with commas up to the transport's cap, then `tail`.
std::string filled(const std::string& head, const std::string& element, const std::string& tail) {
  std::string body = head + element;
  while (body.size() + 1 + element.size() + tail.size() <= kBodyBytes) body += "," + element;
  return body + tail;
}

const std::string& emptyObjects() {
  static const std::string body = filled("[", "{}", "]");
  return body;
}

const std::string& unreadEmptyObjects() {
  static const std::string body = filled(R"({"Result":0,"Padding":[)", "{}", "]}");
  return body;
}

const std::string& unreadText() {
  static const std::string body = [] {
    std::string b = R"({"Result":0,"Padding":")";
    b.resize(kBodyBytes - 2, 'x');
    return b + "\"}";
  }();
  return body;
}

// Under the value cap: about 80000 texts of 200 bytes.
const std::string& unreadTexts() {
  static const std::string body =
      filled(R"({"Result":0,"Padding":[)", "\"" + std::string(200, 'x') + "\"", "]}");
  return body;
}

const std::string& signInAnswer() {
  static const std::string body = [] {
    std::string ignored;
    for (int i = 0; i < 40; ++i)
      ignored += (i ? ",\"" : "\"") + std::string("Helper Process ") + std::to_string(i) + "\"";
    return R"({"Result":0,"Message":"","Token":"8c6d7e0a-0b5e-4d7e-9a51-3f3f1a8b2c11",
      "CurrentTime":"2024-01-15T08:55:00.123Z","ServerVersion":"4.2.1","Links":{"Help":"https://example.org/help"},
      "Student":{"Name":"Åse Ørsted","Username":"aase01","Classname":"3.b","School":"Gymnasium"},
      "Exam":{"Id":4711,"Status":2,"Code":"MAT-A","Description":"Matematik A, skriftlig",
              "TimeBegin":"2024-01-15T09:00:00","TimeEnd":"2024-01-15T13:00:00","StudentTimeExt":30,
              "TimeEndExt":0,"Rooms":["A1","A2"]},
      "ClientConfiguration":{"MinimumClientVersionMac":"2.1.0.0","MinimumHarddiskSpace":"500000000",
        "NotifyBoxDisplayTime":10,"IncludeLogfile":true,"ThreadsDelayedMin":5,"ThreadsDelayedMax":20,
        "HeartbeatPulseMin":30,"HeartbeatPulseMax":60,"ScreenPolltime":5000,"ScreenChangedPercent":5,
        "ScreenChangedPercentMac":5,"ScreenSendDelay":1,"ScreenForceSendTime":300,"AdapterPolltime":20000,
        "ClipboardPolltime":500,"FrontAppPolltime":1000,"ProcessPolltime":5000,"KeystrokePolltime":60,
        "DisableOfflineFiles":false,"DisableClientUpload":false,"ProcessIgnoreMac":[)" +
           ignored + "]}}";
  }();
  return body;
}

const std::string& heartbeatAnswer() {
  static const std::string body = R"({"Result":0,"Message":"","CurrentTime":"2024-01-15T10:00:00.000Z"})";
  return body;
}

void decodeBody(benchmark::State& state, bool (*decode)(std::string_view), const std::string& (*body)()) {
  const std::string& bytes = body();
  std::size_t peak = 0;
  bool decoded = false;
  for (auto _ : state) {
    const std::size_t live = gLive.load();
    gPeak.store(live);
    decoded = decode(bytes);
    benchmark::DoNotOptimize(decoded);
    peak = std::max(peak, gPeak.load() - live);
  }
  state.counters["body_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(bytes.size());
  state.counters["decoded"] = decoded ? 1 : 0;
}

using benchmark::kMicrosecond;
using benchmark::kMillisecond;

BENCHMARK_CAPTURE(decodeBody, EmptyObjects16MB_before, &decodeBefore<MessageResponse>, &emptyObjects)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, EmptyObjects16MB_after, &decodeAfter<MessageResponse>, &emptyObjects)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, UnreadEmptyObjects16MB_before, &decodeBefore<MessageResponse>,
                  &unreadEmptyObjects)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, UnreadEmptyObjects16MB_after, &decodeAfter<MessageResponse>,
                  &unreadEmptyObjects)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, UnreadText16MB_before, &decodeBefore<MessageResponse>, &unreadText)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, UnreadText16MB_after, &decodeAfter<MessageResponse>, &unreadText)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, UnreadTexts16MB_before, &decodeBefore<MessageResponse>, &unreadTexts)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, UnreadTexts16MB_after, &decodeAfter<MessageResponse>, &unreadTexts)
    ->Unit(kMillisecond);
BENCHMARK_CAPTURE(decodeBody, SignInAnswer_before, &decodeBefore<SignInResponse>, &signInAnswer)
    ->Unit(kMicrosecond);
BENCHMARK_CAPTURE(decodeBody, SignInAnswer_after, &decodeAfter<SignInResponse>, &signInAnswer)
    ->Unit(kMicrosecond);
BENCHMARK_CAPTURE(decodeBody, HeartbeatAnswer_before, &decodeBefore<MessageResponse>, &heartbeatAnswer)
    ->Unit(kMicrosecond);
BENCHMARK_CAPTURE(decodeBody, HeartbeatAnswer_after, &decodeAfter<MessageResponse>, &heartbeatAnswer)
    ->Unit(kMicrosecond);

}  // namespace
}  // namespace qv
