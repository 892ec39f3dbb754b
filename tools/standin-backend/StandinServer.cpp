#include "StandinServer.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include "ServerSupport.h"

// The server itself: TLS and connections, and which part of the stand-in answers a request.
namespace qv::standin {
namespace {

constexpr std::size_t kMaxRequestBody = 64u * 1024 * 1024;
constexpr std::size_t kWorkerThreads = 32;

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

bool StandinServer::isStopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void StandinServer::waitInterruptibly(int milliseconds) {
  std::unique_lock lock(mutex_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

}  // namespace qv::standin
