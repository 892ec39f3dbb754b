#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "ServerSupport.h"
#include "StandinServer.h"

// The journal of requests, and the "/_control/" calls through which tests script and read the stand-in.
namespace qv::standin {

using nlohmann::json;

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
      // A plain flag and value: GCC's -O1 flow analysis takes an optional's value for unset here.
      const bool reseed = body.contains("seed");
      const std::uint32_t seed = reseed ? body.at("seed").get<std::uint32_t>() : 0;
      const auto downUntil = now + std::chrono::milliseconds(body.value("downMs", 0));
      std::lock_guard lock(mutex_);
      chaos_.failRate = failRate;
      chaos_.paths = std::move(paths);
      if (reseed) chaos_.random.seed(seed);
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
