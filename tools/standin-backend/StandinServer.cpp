#include "StandinServer.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "Pages.h"

namespace qv::standin {
namespace {

using nlohmann::json;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// ISO 8601 in UTC, as the backend writes its times.
std::string isoTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// This is a peer that stands for a real server, so it reads the real clock.
std::time_t realNow() {
  return std::time(nullptr);
}

// Streamed bodies go out in blocks of this size; an endless one stops after kEndlessLimit bytes.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kEndlessLimit = 1ull << 30;

const std::string& blankBlock() {
  static const std::string block(kBlock, ' ');
  return block;
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The host of a request, lower-cased, without the port; its ":<port>" (or nothing) goes to `portSuffix`.
std::string hostOf(const httplib::Request& req, std::string* portSuffix) {
  std::string host = lower(req.get_header_value("Host"));
  std::size_t colon = host.rfind(':');
  if (!host.empty() && host.front() == '[') {
    const std::size_t bracket = host.find(']');
    if (bracket == std::string::npos || colon < bracket) colon = std::string::npos;
  }
  if (colon != std::string::npos) {
    if (portSuffix) *portSuffix = host.substr(colon);
    host.resize(colon);
  }
  return host;
}

StandinServer::Site siteOf(const std::string& host) {
  if (host == pages::kWebClientHost || host == pages::kWebSiteHost) return StandinServer::Site::webClient;
  if (host == pages::kIdpHost) return StandinServer::Site::identityProvider;
  if (host == pages::kInterstitialHost) return StandinServer::Site::interstitial;
  return StandinServer::Site::backend;
}

const char* siteName(StandinServer::Site site) {
  switch (site) {
    case StandinServer::Site::webClient:
      return "webClient";
    case StandinServer::Site::identityProvider:
      return "identityProvider";
    case StandinServer::Site::interstitial:
      return "interstitial";
    case StandinServer::Site::backend:
      break;
  }
  return "backend";
}

// An address on one of the stand-in's hosts, with the port the request came in on (none when the
// browser reached the stand-in through a host mapping on the default port).
std::string onHost(const httplib::Request& req, std::string_view host, std::string_view pathAndQuery) {
  std::string portSuffix;
  hostOf(req, &portSuffix);
  return "https://" + std::string(host) + portSuffix + std::string(pathAndQuery);
}

// A query item as a bounded number; absent or unreadable gives `fallback`.
int boundedParam(const httplib::Request& req, const char* name, int fallback, int low, int high) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return fallback;
  return std::clamp(std::stoi(text), low, high);
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

void sendRedirect(httplib::Response& res, const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
  res.set_content(pages::redirectBody(location), "text/html; charset=utf-8");
}

// The hosts a redirect chain of the engine's tests walks through, in turn.
const std::string_view kChainHosts[] = {pages::kIdpHost, pages::kWebClientHost, pages::kInterstitialHost,
                                        pages::kWebSiteHost, pages::kApiHost};

// Bounds on what a client can ask for.
constexpr int kMaxDelayMs = 60000;
// A held call is let go after this long even without a release: this server must end by itself.
constexpr int kMaxHoldMs = 300000;
constexpr int kMaxHops = 10;
constexpr std::size_t kMaxRequestBody = 64u * 1024 * 1024;
constexpr std::size_t kWorkerThreads = 32;
constexpr int kMaxSlowIdpSeconds = 60;
constexpr int kMaxInterstitialMs = 10000;
constexpr std::size_t kMaxOpenCodes = 256;
constexpr std::size_t kMaxStateLength = 512;
constexpr int kMaxAutoSubmitMs = 60000;
constexpr int kMaxExamSeconds = 7 * 24 * 3600;

// Names of fields whose values never reach the readout (matched without regard to letter case).
bool isSecretName(std::string name) {
  name = lower(std::move(name));
  for (const char* exact : {"code", "state", "session_state", "sessions_state", "nonce"}) {
    if (name == exact) return true;
  }
  for (const char* part : {"pass", "token", "secret", "auth", "cookie"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

// A short printable form of a value: long texts (pictures, documents) by their size only.
std::string readoutValue(const json& value) {
  constexpr std::size_t kShown = 48;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // A UNI token the stand-in issued travels as the sign-in's user name.
    if (text.rfind("uni-", 0) == 0) return "<uni token>";
    if (text.size() > 120) return "<" + std::to_string(text.size()) + " chars>";
    std::string shown;
    for (const char c : text.substr(0, kShown)) shown += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    return "\"" + shown + (text.size() > kShown ? "...\"" : "\"");
  }
  if (value.is_array()) return "[" + std::to_string(value.size()) + "]";
  if (value.is_object()) return "{" + std::to_string(value.size()) + "}";
  return dump(value);
}

// "name=value" for each field of a JSON object (one level into nested objects), secrets left out.
void appendJsonFields(std::string& line, const json& object, const std::string& prefix) {
  for (const auto& [name, value] : object.items()) {
    if (isSecretName(name)) continue;
    if (value.is_object() && prefix.empty()) {
      appendJsonFields(line, value, name + ".");
    } else {
      line += " " + prefix + name + "=" + readoutValue(value);
    }
  }
}

std::string clockText() {
  std::tm tm{};
  const std::time_t now = realNow();
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

// True when `url` is an address on the identity provider's host (any port): where the security check
// may send the browser on to.
bool isIdpAddress(const std::string& url) {
  const std::string prefix = "https://" + std::string(pages::kIdpHost);
  return url.size() <= 4096 && url.rfind(prefix, 0) == 0 && url.size() > prefix.size() &&
         (url[prefix.size()] == '/' || url[prefix.size()] == ':');
}

json messageAnswer(int result) {
  return {{"result", result}, {"message", result == 0 ? "OK" : "Fejl"}, {"currentTime", isoTime(realNow())}};
}

const char* kLoginPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Login</title></head>"
    "<body><h1>Login</h1></body></html>";

// Calls whose answer is a plain message record, by lower-case path under "/mac/".
const std::map<std::string, std::string> kMessageCalls = {
    {"api/checkversion", "messageResult"},    {"api/echo", "messageResult"},
    {"api/signout", "messageResult"},         {"api/addadapter", "messageResult"},
    {"api/addclipboard", "messageResult"},    {"api/addfrontapp", "messageResult"},
    {"api/addprocess", "messageResult"},      {"api/addscreenshot", "messageResult"},
    {"api/addnotification", "messageResult"}, {"api/addkeystroke", "messageResult"},
    {"api/savesessionlog", "messageResult"},  {"api/setospermissions", "messageResult"},
    {"api/oidc/logout", "messageResult"},     {"api/heartbeat", "heartbeatResult"},
};

// Whether `req` carries the client credential "user:password" as HTTP Basic authorization; an empty
// credential asks for none.
bool hasCredential(const httplib::Request& req, const std::string& credential) {
  if (credential.empty()) return true;
  const std::size_t colon = credential.find(':');
  const auto expected = colon == std::string::npos
                            ? httplib::make_basic_authentication_header(credential, "")
                            : httplib::make_basic_authentication_header(credential.substr(0, colon),
                                                                        credential.substr(colon + 1));
  return req.get_header_value("Authorization") == expected.second;
}

}  // namespace

StandinServer::StandinServer(const Options& options)
    : options_(options), state_(defaultState()), login_(defaultLogin()), random_(std::random_device{}()) {
  server_ = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  if (!server_->is_valid()) return;
  SSL_CTX* ctx = server_->ssl_context();
  if (options.tls11Only) {
    // TLS 1.1 needs the lowest security level in OpenSSL 3.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }
  server_->set_keep_alive_max_count(100);
  // Wide limits: on a loaded machine (or under a sanitizer) a TLS handshake alone can take seconds, and
  // a client's time limits, not this server's, are what the tests look at.
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  server_->set_keep_alive_timeout(15);
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(kMaxRequestBody);
  // Each kept-alive connection holds a worker; a browser opens several per host.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { observe(req, res); });
}

StandinServer::~StandinServer() {
  stop();
}

bool StandinServer::isValid() const {
  return server_ && server_->is_valid();
}

int StandinServer::bind() {
  if (!isValid()) return -1;
  if (options_.port > 0) {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  return port_;
}

bool StandinServer::run() {
  return server_->listen_after_bind();
}

void StandinServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (server_) server_->stop();
}

json StandinServer::defaultState() {
  const std::time_t now = realNow();
  return {
      {"token", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"signInResult", 0},
      {"examInformationResult", 0},
      {"heartbeatResult", 0},
      {"messageResult", 0},
      {"tokenExchangeResult", 0},
      {"requirementResult", 0},
      {"uniToken", "uni-token-1"},
      {"exam",
       {{"id", 4711},
        {"status", 1},
        {"code", "EX-1"},
        {"description", "Prøve"},
        {"timeBegin", isoTime(now - 600)},
        {"timeEnd", isoTime(now + 7200)},
        {"studentTimeExt", 0},
        {"timeEndExt", 0}}},
      {"student", {{"name", "Test Elev"}, {"username", "elev1"}, {"classname", "3x"}}},
      {"clientConfiguration", json::object()},
      {"disableOfflineFiles", false},
      {"disableClientUpload", false},
      {"requirement",
       {{"operatingSystems", json::array({"5.10.0"})},
        {"minimumClientVersion", "0.0.1"},
        {"minimumHarddiskSpace", 500000000}}},
  };
}

json StandinServer::defaultLogin() {
  return {
      {"enabled", false},
      {"signIn", "default"},
      {"rejectMessage", ""},
      {"interstitial", false},
      {"interstitialMs", 300},
      {"slowIdpSeconds", 0},
      {"clientId", "quorvantis-exam-client"},
      {"redirectUri", "https://" + std::string(pages::kWebClientHost) + "/clientui/callback"},
      {"autoSubmitMs", 0},
      {"manualUser", ""},
      {"manualPass", ""},
      {"manualAutoSubmitMs", 0},
      {"confirmAfterMs", 0},
      {"credential", ""},
      {"examStartsAfterSeconds", -1},
      {"examSeconds", 180},
  };
}

std::string StandinServer::randomHex(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) {
    std::uint64_t bits = random_();
    for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) out += kHex[bits & 0x0F];
  }
  return out;
}

void StandinServer::placeExamForSignIn(json& answer) {
  const int startsAfter = login_.value("examStartsAfterSeconds", -1);
  if (!login_.value("enabled", false) || startsAfter < 0) return;
  const std::time_t begin = realNow() + startsAfter;
  state_["exam"]["timeBegin"] = isoTime(begin);
  state_["exam"]["timeEnd"] = isoTime(begin + login_.value("examSeconds", 180));
  answer["exam"] = state_["exam"];
}

json StandinServer::signInAnswer() {
  const std::string mode = login_.value("signIn", "default");
  if (mode == "accept") {
    // A fresh session token (a version 4 UUID) each time.
    std::string uuid = randomHex(32);
    uuid[12] = '4';
    uuid[16] = "89ab"[uuid[16] % 4];
    for (const std::size_t at : {8u, 13u, 18u, 23u}) uuid.insert(at, "-");
    return {{"result", 0},
            {"message", ""},
            {"token", uuid},
            {"currentTime", isoTime(realNow())},
            {"student", state_["student"]},
            {"exam", state_["exam"]},
            {"clientConfiguration", state_["clientConfiguration"]}};
  }
  if (mode == "reject") {
    return {{"result", 2},
            {"message", login_.value("rejectMessage", "")},
            {"token", ""},
            {"currentTime", isoTime(realNow())}};
  }
  return {{"result", state_["signInResult"]},
          {"message", ""},
          {"token", state_["token"]},
          {"currentTime", isoTime(realNow())},
          {"student", state_["student"]},
          {"exam", state_["exam"]},
          {"clientConfiguration", state_["clientConfiguration"]}};
}

json StandinServer::tokenExchangeAnswer(const std::string& body) {
  if (!login_.value("enabled", false)) {
    return {{"result", state_["tokenExchangeResult"]},
            {"message", ""},
            {"currentTime", isoTime(realNow())},
            {"uniToken", state_["uniToken"]},
            {"tokenHint", "hint"}};
  }
  // Each issued code is good for one exchange, with the state it was issued with.
  const json request = json::parse(body, nullptr, false);
  std::string code;
  std::string state;
  if (request.is_object() && request.value("code", json()).is_string() &&
      request.value("state", json()).is_string()) {
    code = request["code"].get<std::string>();
    state = request["state"].get<std::string>();
  }
  const auto it = codes_.find(code);
  if (code.empty() || it == codes_.end() || it->second != state) {
    return {{"result", 1}, {"message", "Ukendt kode"}, {"currentTime", isoTime(realNow())}, {"uniToken", ""}};
  }
  codes_.erase(it);
  ++counts_.exchangesOfIssuedCodes;
  return {{"result", 0},
          {"message", ""},
          {"currentTime", isoTime(realNow())},
          {"uniToken", "uni-" + code},
          {"tokenHint", "hint"}};
}

std::uint64_t StandinServer::record(const httplib::Request& req, Site site, const std::string& host) {
  // A header sent once is a text; one sent more than once is the list of its values in order.
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    json& slot = headers[name];
    if (slot.is_null()) {
      slot = value;
    } else {
      if (slot.is_string()) slot = json::array({slot});
      slot.push_back(value);
    }
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t seq = nextSeq_++;
  json entry = {{"seq", seq},
                {"method", req.method},
                {"host", host},
                {"site", siteName(site)},
                {"path", req.path},
                {"target", req.target},
                {"hasAuthorization", req.has_header("Authorization")},
                {"headers", headers},
                {"body", req.body}};
  journal_.push_back(std::move(entry));
  return seq;
}

void StandinServer::noteSent(std::uint64_t seq, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    if ((*it)["seq"] == seq) {
      (*it)["sentBytes"] = bytes;
      return;
    }
  }
}

std::optional<Script> StandinServer::takeScript(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(lower(path));
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Script& front = it->second.front();
  Script taken = front;
  if (--front.remaining <= 0) it->second.pop_front();
  return taken;
}

void StandinServer::holdUntilReleased(std::uint64_t seq, int milliseconds) {
  std::unique_lock lock(mutex_);
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    if ((*it)["seq"] == seq) {
      (*it)["held"] = true;
      break;
    }
  }
  const std::uint64_t releases = releases_;
  stopCv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                   [&] { return stopping_ || releases_ != releases; });
}

bool StandinServer::isStopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void StandinServer::waitInterruptibly(int milliseconds) {
  std::unique_lock lock(mutex_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

std::optional<std::string> StandinServer::answer(const std::string& method, const std::string& call,
                                                 const std::string& body, int* status) {
  std::lock_guard lock(mutex_);
  *status = 200;
  const std::string key = lower(call);
  if (key == "api/oidc/login") {
    if (method != "GET") *status = 405;
    return std::string(kLoginPage);
  }
  if (method != "POST") {
    *status = 405;
    return std::string();
  }
  if (auto it = kMessageCalls.find(key); it != kMessageCalls.end()) {
    return dump(messageAnswer(state_.value(it->second, 0)));
  }
  if (key == "api/signin") {
    ++counts_.signIns;
    json signIn = signInAnswer();
    counts_.lastSessionToken = signIn.value("token", "");
    if (signIn.value("result", -1) == 0) placeExamForSignIn(signIn);
    return dump(signIn);
  }
  if (key == "api/getexaminformation") {
    json answer = {{"result", state_["examInformationResult"]},
                   {"currentTime", isoTime(realNow())},
                   {"message", ""},
                   {"student", state_["student"]},
                   {"exam", state_["exam"]},
                   {"disableOfflineFiles", state_["disableOfflineFiles"]},
                   {"disableClientUpload", state_["disableClientUpload"]}};
    return dump(answer);
  }
  if (key == "api/oidc/login-callback") {
    ++counts_.exchanges;
    return dump(tokenExchangeAnswer(body));
  }
  if (key == "api/getrequirement") {
    return dump(json{{"result", state_["requirementResult"]}, {"requirement", state_["requirement"]}});
  }
  return std::nullopt;
}

void StandinServer::applyScript(const Script& script, const std::string& answer, std::uint64_t seq,
                                httplib::Response& res) {
  const bool trickle = script.action == "trickle";
  if (script.action == "hold") {
    // Held open until released; then answered as if no hold had been asked for.
    holdUntilReleased(seq, script.delayMs > 0 ? std::min(script.delayMs, kMaxHoldMs) : kMaxHoldMs);
  } else if (script.delayMs > 0 && !trickle) {
    waitInterruptibly(script.delayMs);
  }
  for (const auto& [name, value] : script.headers.items()) {
    if (value.is_string()) res.set_header(name, value.get<std::string>());
  }
  res.status = script.status.value_or(200);
  if (script.action == "drop") {
    // Promise a body and close the connection without sending it.
    res.set_content_provider(64, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  } else if (trickle) {
    // The normal answer in `pieces` pieces, `delayMs` apart: slow, but never idle for long.
    const std::size_t pieces = static_cast<std::size_t>(std::max(1, script.pieces));
    const std::size_t piece = std::max<std::size_t>(1, (answer.size() + pieces - 1) / pieces);
    res.set_content_provider(answer.size(), "application/json",
                             [this, answer, piece, pause = script.delayMs](std::size_t offset, std::size_t,
                                                                           httplib::DataSink& sink) {
                               waitInterruptibly(pause);
                               const std::size_t n = std::min(piece, answer.size() - offset);
                               return sink.write(answer.data() + offset, n);
                             });
  } else if (script.action == "large") {
    // A body of the declared length `bytes`, sent in full unless the client stops reading.
    const std::uint64_t total = script.bytes;
    res.set_content_provider(total, "application/json",
                             [this, seq, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t n = std::min<std::uint64_t>(kBlock, total - offset);
                               const bool ok = sink.write(blankBlock().data(), n);
                               noteSent(seq, ok ? offset + n : offset);
                               return ok;
                             });
  } else if (script.action == "endless") {
    // A chunked body that goes on until the client stops reading (bounded all the same: this server
    // must end by itself).
    auto sent = std::make_shared<std::uint64_t>(0);
    res.set_chunked_content_provider("application/json",
                                     [this, seq, sent](std::size_t, httplib::DataSink& sink) {
                                       const std::string& block = blankBlock();
                                       if (*sent >= kEndlessLimit || isStopping()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (!sink.write(block.data(), block.size())) return false;
                                       *sent += block.size();
                                       noteSent(seq, *sent);
                                       return true;
                                     });
  } else if (script.action == "empty") {
    res.set_content("", "application/json");
  } else if (script.action == "garbage") {
    res.set_content("<html>ikke json", "application/json");
  } else if (script.body) {
    res.set_content(*script.body, "application/json");
  } else if (res.status >= 200 && res.status < 300) {
    res.set_content(answer, "application/json");
  } else {
    res.set_content("", "application/json");
  }
}

void StandinServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (applyChaos(req, res)) return;
  if (req.path.rfind("/_control/", 0) == 0) {
    handleControl(req, res);
    return;
  }
  const std::string host = hostOf(req, nullptr);
  const Site site = siteOf(host);
  const std::uint64_t seq = record(req, site, host);
  if (req.path.rfind("/_test/", 0) == 0) {
    handleTestPage(req, res);
    return;
  }
  if (site != Site::backend) {
    if (auto script = takeScript(req.path)) {
      applyScript(*script, "", seq, res);
      return;
    }
  }
  if (site == Site::webClient) {
    handleWebClient(req, res);
    return;
  }
  if (site == Site::identityProvider) {
    handleIdentityProvider(req, res);
    return;
  }
  if (site == Site::interstitial) {
    handleInterstitial(req, res);
    return;
  }
  std::optional<std::string> normal;
  int status = 404;
  if (req.path.rfind("/mac/", 0) == 0) normal = answer(req.method, req.path.substr(5), req.body, &status);
  if (auto script = takeScript(req.path)) {
    applyScript(*script, normal.value_or(""), seq, res);
    return;
  }
  if (req.method == "GET" && lower(req.path) == "/mac/api/oidc/login" && startLogin(req, res)) return;
  res.status = normal ? status : 404;
  const bool html = lower(req.path) == "/mac/api/oidc/login";
  res.set_content(normal.value_or(""), html ? "text/html; charset=utf-8" : "application/json");
}

void StandinServer::handleTestPage(const httplib::Request& req, httplib::Response& res) {
  const std::string page = req.path.substr(std::string("/_test/").size());
  if (req.method != "GET") {
    sendHtml(res, 405, pages::notFound(req.path));
  } else if (page == "plain") {
    sendHtml(res, 200, pages::plain());
  } else if (page == "redirect") {
    // Each hop moves to the next host of the chain; the last one serves the plain page.
    const int hops = boundedParam(req, "hops", 3, 0, kMaxHops);
    if (hops == 0) {
      sendHtml(res, 200, pages::plain());
      return;
    }
    const std::string here = hostOf(req, nullptr);
    std::size_t next = 0;
    while (next < std::size(kChainHosts) && kChainHosts[next] != here) ++next;
    next = next < std::size(kChainHosts) ? (next + 1) % std::size(kChainHosts) : 0;
    sendRedirect(res, onHost(req, kChainHosts[next], "/_test/redirect?hops=" + std::to_string(hops - 1)));
  } else if (page == "slow") {
    // The whole answer after `ms` milliseconds.
    waitInterruptibly(boundedParam(req, "ms", 1000, 0, kMaxDelayMs));
    sendHtml(res, 200, pages::plain());
  } else if (page == "fragment") {
    sendHtml(res, 200, pages::fragment());
  } else if (page == "links") {
    sendHtml(res, 200, pages::links());
  } else if (page == "late-input") {
    sendHtml(res, 200, pages::lateInput(boundedParam(req, "ms", 300, 0, kMaxDelayMs)));
  } else {
    sendHtml(res, 404, pages::notFound(req.path));
  }
}

void StandinServer::handleWebClient(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (req.method != "GET") {
    sendHtml(res, 405, pages::notFound(path));
  } else if (path == "/" || path == "/index.html" || path == "/clientui/" || path == "/clientui/index.html") {
    sendHtml(res, 200, pages::index());
  } else if (path == "/clientui/message.html") {
    const std::string confirm = req.get_param_value("confirm");
    int confirmAfterMs = 0;
    {
      std::lock_guard lock(mutex_);
      confirmAfterMs = login_.value("confirmAfterMs", 0);
    }
    sendHtml(res, 200,
             pages::message(req.get_param_value("icon"), req.get_param_value("text"),
                            req.has_param("confirm") ? &confirm : nullptr, confirmAfterMs));
  } else if (path == "/clientui/manlogin.html") {
    std::string user;
    std::string pass;
    int autoSubmitMs = 0;
    // The submitted form comes back here with its values: that one fills in nothing more.
    if (!req.has_param("user")) {
      std::lock_guard lock(mutex_);
      user = login_.value("manualUser", "");
      pass = login_.value("manualPass", "");
      autoSubmitMs = login_.value("manualAutoSubmitMs", 0);
    }
    sendHtml(res, 200, pages::manualLogin(user, pass, autoSubmitMs));
  } else if (path == "/clientui/callback" || path == "/clientui/callback.html") {
    sendHtml(res, 200, pages::callback());
  } else {
    sendHtml(res, 404, pages::notFound(path));
  }
}

bool StandinServer::startLogin(const httplib::Request& req, httplib::Response& res) {
  std::string query;
  bool interstitial = false;
  {
    std::lock_guard lock(mutex_);
    if (!login_.value("enabled", false)) return false;
    if (!hasCredential(req, login_.value("credential", ""))) {
      ++counts_.refusedStarts;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"quorvantis\"");
      res.set_content(pages::notFound(req.path), "text/html; charset=utf-8");
      return true;
    }
    ++counts_.starts;
    query = "/authorize?response_type=code&scope=openid&client_id=" +
            pages::urlEncode(login_.value("clientId", "")) +
            "&redirect_uri=" + pages::urlEncode(login_.value("redirectUri", "")) + "&state=" + randomHex(32) +
            "&nonce=" + randomHex(16);
    interstitial = login_.value("interstitial", false);
  }
  const std::string authorize = onHost(req, pages::kIdpHost, query);
  sendRedirect(res, interstitial ? onHost(req, pages::kInterstitialHost,
                                          "/ndbd/check?next=" + pages::urlEncode(authorize))
                                 : authorize);
  return true;
}

void StandinServer::sendHtmlSlowly(httplib::Response& res, const std::string& html, int delayMs) {
  // The page up to its closing tags goes out at once (padded past any sniffing buffer), the rest later.
  const std::size_t cut = html.rfind("</body>");
  auto head = std::make_shared<std::string>(html.substr(0, cut) + "<!--" + std::string(2048, ' ') + "-->");
  auto tail = std::make_shared<std::string>(html.substr(cut));
  auto sentHead = std::make_shared<bool>(false);
  res.status = 200;
  res.set_chunked_content_provider("text/html; charset=utf-8", [this, head, tail, sentHead, delayMs](
                                                                   std::size_t, httplib::DataSink& sink) {
    if (!*sentHead) {
      *sentHead = true;
      return sink.write(head->data(), head->size());
    }
    waitInterruptibly(delayMs);
    if (!sink.write(tail->data(), tail->size())) return false;
    sink.done();
    return true;
  });
}

void StandinServer::handleIdentityProvider(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (req.method == "GET" && path == "/authorize") {
    const std::string redirectUri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    if (redirectUri.empty() || !req.has_param("state") || state.size() > kMaxStateLength) {
      sendHtml(res, 400, pages::document("Fejl", "<p id=\"error\">Ugyldig login-forespørgsel</p>"));
      return;
    }
    int slowMs = 0;
    int autoSubmitMs = 0;
    {
      std::lock_guard lock(mutex_);
      slowMs = std::clamp(login_.value("slowIdpSeconds", 0), 0, kMaxSlowIdpSeconds) * 1000;
      autoSubmitMs = login_.value("autoSubmitMs", 0);
    }
    const std::string html =
        pages::idpLoginForm(req.get_param_value("client_id"), redirectUri, state, autoSubmitMs);
    if (slowMs > 0) {
      sendHtmlSlowly(res, html, slowMs);
    } else {
      sendHtml(res, 200, html);
    }
  } else if (req.method == "POST" && path == "/login") {
    // Any user name and password do; the redirect address must be the registered one.
    const std::string redirectUri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    std::string location;
    {
      std::lock_guard lock(mutex_);
      if (redirectUri == login_.value("redirectUri", "") && !redirectUri.empty() &&
          state.size() <= kMaxStateLength) {
        const std::string code = randomHex(40);
        if (codes_.size() >= kMaxOpenCodes) codes_.erase(codes_.begin());
        codes_[code] = state;
        ++counts_.codesIssued;
        location = redirectUri + (redirectUri.find('?') == std::string::npos ? "?" : "&") + "code=" + code +
                   "&state=" + pages::urlEncode(state) + "&session_state=" + randomHex(24);
      }
    }
    if (location.empty()) {
      sendHtml(res, 400, pages::document("Fejl", "<p id=\"error\">Ukendt redirect_uri</p>"));
    } else {
      sendRedirect(res, location);
    }
  } else if (req.method == "GET" && path == "/ndbd/verify") {
    const std::string next = req.get_param_value("next");
    if (!isIdpAddress(next)) {
      sendHtml(res, 400, pages::notFound(path));
      return;
    }
    int delayMs = 0;
    {
      std::lock_guard lock(mutex_);
      delayMs = std::clamp(login_.value("interstitialMs", 300), 0, kMaxInterstitialMs);
    }
    sendHtml(res, 200, pages::forwardAfter("Kontrol", next, delayMs));
  } else {
    sendHtml(res, 404, pages::notFound(path));
  }
}

void StandinServer::handleInterstitial(const httplib::Request& req, httplib::Response& res) {
  const std::string next = req.get_param_value("next");
  if (req.method != "GET" || req.path != "/ndbd/check" || !isIdpAddress(next)) {
    sendHtml(res, 404, pages::notFound(req.path));
    return;
  }
  int delayMs = 0;
  {
    std::lock_guard lock(mutex_);
    delayMs = std::clamp(login_.value("interstitialMs", 300), 0, kMaxInterstitialMs);
  }
  // On to the provider's own "/ndbd/" page, which then shows the login form.
  sendHtml(res, 200,
           pages::forwardAfter("Sikkerhedstjek",
                               onHost(req, pages::kIdpHost, "/ndbd/verify?next=" + pages::urlEncode(next)),
                               delayMs));
}

void StandinServer::observe(const httplib::Request& req, const httplib::Response& res) {
  if (req.path.rfind("/_control/", 0) == 0) return;
  const Site site = siteOf(hostOf(req, nullptr));
  const std::string endpoint = std::string(siteName(site)) + " " + req.path;
  {
    std::lock_guard lock(mutex_);
    Tally& tally = tallies_[endpoint];
    ++tally.count;
    tally.bytesIn += req.body.size();
    tally.bytesOut += res.body.size();
  }
  if (!options_.readout) return;
  std::string line = clockText() + " " + req.method + " " + endpoint + " " + std::to_string(res.status) +
                     " in=" + std::to_string(req.body.size()) + "B out=" + std::to_string(res.body.size()) +
                     "B";
  if (req.has_header("Authorization")) line += " (authorized)";
  // The fields of a JSON body, or of a form or query; never a secret.
  const json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);
  if (body.is_object()) {
    appendJsonFields(line, body, "");
  } else {
    for (const auto& [name, value] : req.params) {
      if (!isSecretName(name)) line += " " + name + "=" + readoutValue(json(value));
    }
  }
  std::lock_guard lock(printMutex_);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

json StandinServer::summary() {
  std::lock_guard lock(mutex_);
  json out = json::object();
  for (const auto& [endpoint, tally] : tallies_) {
    out[endpoint] = {{"count", tally.count}, {"bytesIn", tally.bytesIn}, {"bytesOut", tally.bytesOut}};
  }
  return out;
}

std::string StandinServer::summaryText() {
  std::lock_guard lock(mutex_);
  std::string text = "summary: count bytesIn bytesOut endpoint\n";
  Tally total;
  for (const auto& [endpoint, tally] : tallies_) {
    text += "summary: " + std::to_string(tally.count) + " " + std::to_string(tally.bytesIn) + " " +
            std::to_string(tally.bytesOut) + " " + endpoint + "\n";
    total.count += tally.count;
    total.bytesIn += tally.bytesIn;
    total.bytesOut += tally.bytesOut;
  }
  text += "summary: " + std::to_string(total.count) + " " + std::to_string(total.bytesIn) + " " +
          std::to_string(total.bytesOut) + " total\n";
  return text;
}

void StandinServer::handleControl(const httplib::Request& req, httplib::Response& res) {
  const std::string what = req.path.substr(std::string("/_control/").size());
  json body;
  if (!req.body.empty()) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      res.status = 400;
      return;
    }
  }
  if (what == "summary" && req.method == "GET") {
    res.set_content(dump(summary()), "application/json");
    return;
  }
  if (what == "summary-text" && req.method == "GET") {
    res.set_content(summaryText(), "text/plain; charset=utf-8");
    return;
  }
  std::lock_guard lock(mutex_);
  try {
    control(what, req.method, body, res);
  } catch (const json::exception&) {
    res.status = 400;
  }
}

void StandinServer::control(const std::string& what, const std::string& method, const nlohmann::json& body,
                            httplib::Response& res) {
  if (what == "journal" && method == "GET") {
    res.set_content(dump(journal_), "application/json");
  } else if (what == "journal" && method == "DELETE") {
    journal_ = json::array();
  } else if (what == "state" && method == "GET") {
    res.set_content(dump(state_), "application/json");
  } else if (what == "state" && method == "POST" && body.is_object()) {
    state_.merge_patch(body);
  } else if (what == "script" && method == "POST" && body.is_object() && body.contains("path")) {
    Script script;
    script.remaining = body.value("count", 1);
    if (body.contains("status")) script.status = body.at("status").get<int>();
    script.delayMs = body.value("delayMs", 0);
    script.action = body.value("action", "");
    script.pieces = body.value("pieces", 8);
    script.bytes = body.value("bytes", std::uint64_t{0});
    if (body.contains("body")) script.body = body.at("body").get<std::string>();
    if (body.contains("headers")) script.headers = body.at("headers");
    // A count of 0 takes back what is still scripted for the path.
    auto& queued = scripts_[lower(body.at("path").get<std::string>())];
    if (script.remaining > 0) {
      queued.push_back(script);
    } else {
      queued.clear();
    }
  } else if (what == "release" && method == "POST") {
    ++releases_;
    stopCv_.notify_all();
  } else if (what == "login" && method == "GET") {
    res.set_content(dump(json{{"scenario", login_},
                              {"starts", counts_.starts},
                              {"refusedStarts", counts_.refusedStarts},
                              {"codesIssued", counts_.codesIssued},
                              {"exchanges", counts_.exchanges},
                              {"exchangesOfIssuedCodes", counts_.exchangesOfIssuedCodes},
                              {"signIns", counts_.signIns},
                              {"lastSessionToken", counts_.lastSessionToken}}),
                    "application/json");
  } else if (what == "login" && method == "POST" && (body.is_object() || body.is_null())) {
    json scenario = login_;
    scenario["enabled"] = true;
    if (body.is_object()) scenario.merge_patch(body);
    // Every field keeps its type, and the sign-in answer is one of the known ones.
    const json defaults = defaultLogin();
    for (const auto& [key, value] : defaults.items()) {
      const json& given = scenario.contains(key) ? scenario[key] : json();
      const bool sameKind =
          value.is_number_integer() ? given.is_number_integer() : given.type() == value.type();
      if (!sameKind) {
        res.status = 400;
        return;
      }
    }
    const std::string mode = scenario["signIn"].get<std::string>();
    if (mode != "accept" && mode != "reject" && mode != "default") {
      res.status = 400;
      return;
    }
    scenario["slowIdpSeconds"] = std::clamp(scenario["slowIdpSeconds"].get<int>(), 0, kMaxSlowIdpSeconds);
    scenario["interstitialMs"] = std::clamp(scenario["interstitialMs"].get<int>(), 0, kMaxInterstitialMs);
    scenario["autoSubmitMs"] = std::clamp(scenario["autoSubmitMs"].get<int>(), 0, kMaxAutoSubmitMs);
    scenario["manualAutoSubmitMs"] =
        std::clamp(scenario["manualAutoSubmitMs"].get<int>(), 0, kMaxAutoSubmitMs);
    scenario["confirmAfterMs"] = std::clamp(scenario["confirmAfterMs"].get<int>(), 0, kMaxAutoSubmitMs);
    scenario["examStartsAfterSeconds"] =
        std::clamp(scenario["examStartsAfterSeconds"].get<int>(), -1, kMaxExamSeconds);
    scenario["examSeconds"] = std::clamp(scenario["examSeconds"].get<int>(), 1, kMaxExamSeconds);
    login_ = std::move(scenario);
  } else if (what == "reset" && method == "POST") {
    ++releases_;
    stopCv_.notify_all();
    state_ = defaultState();
    journal_ = json::array();
    scripts_.clear();
    login_ = defaultLogin();
    counts_ = LoginCounts();
    codes_.clear();
    tallies_.clear();
  } else {
    res.status = 404;
    return;
  }
  res.status = 200;
}

bool StandinServer::applyChaos(const httplib::Request& req, httplib::Response& res) {
  const auto now = std::chrono::steady_clock::now();
  if (req.path == "/_control/chaos") {
    const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (req.method != "POST" || !body.is_object()) {
      res.status = 400;
      return true;
    }
    try {
      const double failRate = std::clamp(body.value("failRate", 0.0), 0.0, 1.0);
      std::vector<std::string> paths;
      for (const auto& path : body.value("paths", json::array()))
        paths.push_back(lower(path.get<std::string>()));
      const std::optional<std::uint32_t> seed =
          body.contains("seed") ? std::optional(body.at("seed").get<std::uint32_t>()) : std::nullopt;
      const auto downUntil = now + std::chrono::milliseconds(body.value("downMs", 0));
      std::lock_guard lock(mutex_);
      chaos_.failRate = failRate;
      chaos_.paths = std::move(paths);
      if (seed) chaos_.random.seed(*seed);
      chaos_.downUntil = downUntil;
      res.status = 200;
    } catch (const json::exception&) {
      res.status = 400;
    }
    return true;
  }
  if (req.path.rfind("/mac/", 0) != 0) return false;

  std::string fault;
  {
    std::lock_guard lock(mutex_);
    const std::string call = lower(req.path.substr(5));
    const bool covered =
        chaos_.paths.empty() || std::any_of(chaos_.paths.begin(), chaos_.paths.end(),
                                            [&](const std::string& p) { return call.rfind(p, 0) == 0; });
    if (!covered) return false;
    if (now < chaos_.downUntil) {
      fault = "down";
    } else if (chaos_.failRate > 0 &&
               std::uniform_real_distribution<double>(0, 1)(chaos_.random) < chaos_.failRate) {
      fault = std::bernoulli_distribution(0.5)(chaos_.random) ? "503" : "drop";
    } else {
      return false;
    }
  }
  // Journalled like every call, with the fault beside it: the call never counted as received.
  const std::string host = hostOf(req, nullptr);
  const std::uint64_t seq = record(req, siteOf(host), host);
  {
    std::lock_guard lock(mutex_);
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
      if ((*it)["seq"] == seq) {
        (*it)["fault"] = fault;
        break;
      }
    }
  }
  if (fault == "503") {
    res.status = 503;
    res.set_content("", "application/json");
  } else {
    // Gone away: the connection closes before the promised body.
    res.status = 200;
    res.set_content_provider(64, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  }
  return true;
}

}  // namespace qv::standin
