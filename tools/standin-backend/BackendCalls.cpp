#include <httplib.h>

#include <algorithm>
#include <memory>

#include "ServerSupport.h"
#include "StandinServer.h"

// The backend's calls under "/mac/": their normal answers from the exam data, and the scripted faults.
namespace qv::standin {
namespace {

using nlohmann::json;

// Streamed bodies go out in blocks of this size; an endless one stops after kEndlessLimit bytes.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kEndlessLimit = 1ull << 30;

const std::string& blankBlock() {
  static const std::string block(kBlock, ' ');
  return block;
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

}  // namespace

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
    std::string hex = randomHex(32);
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    std::string uuid;
    for (std::size_t i = 0; i < hex.size(); ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
      uuid += hex[i];
    }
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

std::optional<Script> StandinServer::takeScript(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(lower(path));
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Script& front = it->second.front();
  Script taken = front;
  if (--front.remaining <= 0) it->second.pop_front();
  return taken;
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

}  // namespace qv::standin
