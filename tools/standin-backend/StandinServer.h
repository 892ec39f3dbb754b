#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace qv::standin {

// Behaviour scripted by a test for the next `remaining` calls of one path.
struct Script {
  int remaining = 1;
  std::optional<int> status;
  int delayMs = 0;
  // "" (answer), "drop", "empty", "garbage", "trickle", "large", "endless" or "hold"
  std::string action;
  int pieces = 8;           // "trickle": the answer in this many pieces
  std::uint64_t bytes = 0;  // "large": the declared and sent length of the body
  std::optional<std::string> body;
  nlohmann::json headers = nlohmann::json::object();
};

// A small exam backend: answers every call under "/mac/" with valid records, keeps a journal of
// every request and takes scripted behaviour and exam data from "/_control/...".
class StandinServer {
 public:
  struct Options {
    std::string certFile;
    std::string keyFile;
    int port = 0;
    bool tls11Only = false;  // offer TLS 1.1 and nothing else
    // Print one readable line per request (never a secret) on standard output as it comes.
    bool readout = false;
  };

  explicit StandinServer(const Options& options);
  ~StandinServer();

  bool isValid() const;
  // Binds 127.0.0.1; returns the port, or -1.
  int bind();
  // Serves until stop().
  bool run();
  void stop();

  // The exam data that answers are built from; tests change it with a JSON merge patch.
  static nlohmann::json defaultState();
  // The login scenario before a test sets one: the login flow off, the old answers.
  static nlohmann::json defaultLogin();

  // Who a request is for, by its Host header; an unknown host is the backend.
  enum class Site { backend, webClient, identityProvider, interstitial };

  // Per endpoint ("<site> <path>"): {"count", "bytesIn", "bytesOut"}; control calls are not counted.
  nlohmann::json summary();
  // The summary as readable lines, one per endpoint, and a total.
  std::string summaryText();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // The generic pages under "/_test/", on every host.
  void handleTestPage(const httplib::Request& req, httplib::Response& res);
  // The web client's pages, on both web hosts.
  void handleWebClient(const httplib::Request& req, httplib::Response& res);
  // The identity provider's pages and its security check.
  void handleIdentityProvider(const httplib::Request& req, httplib::Response& res);
  void handleInterstitial(const httplib::Request& req, httplib::Response& res);
  // The backend's login start, when the login flow is on; false leaves the old answer.
  bool startLogin(const httplib::Request& req, httplib::Response& res);
  // Sends `html`, holding back its end for `delayMs` so that the page shows but does not finish loading.
  void sendHtmlSlowly(httplib::Response& res, const std::string& html, int delayMs);
  // Runs with mutex_ held.
  std::string randomHex(std::size_t digits);
  nlohmann::json signInAnswer();
  nlohmann::json tokenExchangeAnswer(const std::string& body);
  void handleControl(const httplib::Request& req, httplib::Response& res);
  // Runs with mutex_ held.
  void control(const std::string& what, const std::string& method, const nlohmann::json& body,
               httplib::Response& res);
  // Returns the entry's sequence number.
  std::uint64_t record(const httplib::Request& req, Site site, const std::string& host);
  // Notes in journal entry `seq` how many bytes of a streamed body went out.
  void noteSent(std::uint64_t seq, std::uint64_t bytes);
  std::optional<Script> takeScript(const std::string& path);
  void applyScript(const Script& script, const std::string& answer, std::uint64_t seq,
                   httplib::Response& res);
  // The normal answer of a call; none for an unknown path.
  std::optional<std::string> answer(const std::string& method, const std::string& call,
                                    const std::string& body, int* status);
  // Counts a finished request for the summary and prints its readout line.
  void observe(const httplib::Request& req, const httplib::Response& res);
  // Stamps a sign-in's exam with times relative to now, when the login scenario asks for that.
  void placeExamForSignIn(nlohmann::json& answer);
  void waitInterruptibly(int milliseconds);
  // Marks journal entry `seq` as held and waits until the next release, the stop, or `milliseconds`.
  void holdUntilReleased(std::uint64_t seq, int milliseconds);
  bool isStopping();

  // Faults across many calls at once, apart from the per-path scripts: takes "/_control/chaos" and fails
  // the calls it covers. True when it answered `res`.
  bool applyChaos(const httplib::Request& req, httplib::Response& res);

  Options options_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;

  std::mutex mutex_;  // guards everything below
  std::condition_variable stopCv_;
  bool stopping_ = false;
  nlohmann::json state_;
  nlohmann::json journal_ = nlohmann::json::array();
  std::uint64_t nextSeq_ = 1;
  std::uint64_t releases_ = 0;  // counts the releases of held calls; a held call waits for a change
  std::map<std::string, std::deque<Script>> scripts_;  // by lower-case path
  nlohmann::json login_;
  // What the login flow has seen since the last reset.
  struct LoginCounts {
    std::uint64_t starts = 0;
    std::uint64_t refusedStarts = 0;  // without the credential the scenario asks for
    std::uint64_t codesIssued = 0;
    std::uint64_t exchanges = 0;
    std::uint64_t exchangesOfIssuedCodes = 0;
    std::uint64_t signIns = 0;
    std::string lastSessionToken;  // of the last sign-in answer
  } counts_;
  std::map<std::string, std::string> codes_;  // issued and not yet exchanged: code -> state
  std::mt19937_64 random_;

  struct Chaos {
    double failRate = 0;                              // share of covered calls that fail at random
    std::vector<std::string> paths;                   // lower-case prefixes after "/mac/"; empty: all
    std::chrono::steady_clock::time_point downUntil;  // every covered call fails until then
    std::mt19937 random{1};
  };
  Chaos chaos_;
  struct Tally {
    std::uint64_t count = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
  };
  std::map<std::string, Tally> tallies_;  // by "<site> <path>"
  std::mutex printMutex_;                 // one readout line at a time
};

}  // namespace qv::standin
