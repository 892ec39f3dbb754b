#include <httplib.h>

#include <cstdio>

#include "ServerSupport.h"
#include "StandinServer.h"

// What the stand-in tells about its traffic: the readout line per request and the per-endpoint summary.
namespace qv::standin {
namespace {

using nlohmann::json;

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

}  // namespace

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

}  // namespace qv::standin
