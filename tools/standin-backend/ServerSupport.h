#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "StandinServer.h"

// Small pieces every part of the stand-in uses: texts, times, hosts and plain answers.
namespace qv::standin {

// Bounds on what a client can ask for.
inline constexpr int kMaxDelayMs = 60000;
// A held call is let go after this long even without a release: this server must end by itself.
inline constexpr int kMaxHoldMs = 300000;
inline constexpr int kMaxHops = 10;
inline constexpr int kMaxSlowIdpSeconds = 60;
inline constexpr int kMaxInterstitialMs = 10000;
inline constexpr int kMaxAutoSubmitMs = 60000;
inline constexpr int kMaxExamSeconds = 7 * 24 * 3600;

std::string lower(std::string text);
// ISO 8601 in UTC, as the backend writes its times.
std::string isoTime(std::time_t t);
// This is a peer that stands for a real server, so it reads the real clock.
std::time_t realNow();
std::string dump(const nlohmann::json& value);

// The host of a request, lower-cased, without the port; its ":<port>" (or nothing) goes to `portSuffix`.
std::string hostOf(const httplib::Request& req, std::string* portSuffix);
StandinServer::Site siteOf(const std::string& host);
const char* siteName(StandinServer::Site site);
// An address on one of the stand-in's hosts, with the port the request came in on (none when the
// browser reached the stand-in through a host mapping on the default port).
std::string onHost(const httplib::Request& req, std::string_view host, std::string_view pathAndQuery);
// A query item as a bounded number; absent or unreadable gives `fallback`.
int boundedParam(const httplib::Request& req, const char* name, int fallback, int low, int high);

void sendHtml(httplib::Response& res, int status, const std::string& html);
void sendRedirect(httplib::Response& res, const std::string& location);

}  // namespace qv::standin
