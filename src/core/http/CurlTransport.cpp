#include "core/http/CurlTransport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Settings.h"

namespace qv {
namespace {

// One request in flight; owned by the worker from add() until it completes.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  URLRequest request;  // keeps the URL and the body alive for libcurl
  std::string caFile;
  std::string received;
  char errorText[CURL_ERROR_SIZE] = {};
  // Idle time-out bookkeeping, in microseconds of the transfer's own elapsed time (libcurl's clock).
  curl_off_t idleLimit = 0;
  curl_off_t lastMoved = 0;
  curl_off_t lastBytes = -1;
  bool idledOut = false;
  std::shared_ptr<SerialQueue> queue;
  Transport::Completion completion;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* transfer) {
  static_cast<Transfer*>(transfer)->received.append(data, size * count);
  return size * count;
}

// Fails the transfer once nothing has moved, either way, for the request's time-out.
int watchIdle(void* transfer, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(transfer);
  curl_off_t elapsed = 0;
  curl_easy_getinfo(t->easy, CURLINFO_TOTAL_TIME_T, &elapsed);
  const curl_off_t bytes = downloaded + uploaded;
  if (bytes != t->lastBytes) {
    t->lastBytes = bytes;
    t->lastMoved = elapsed;
    return 0;
  }
  if (elapsed - t->lastMoved >= t->idleLimit) {
    t->idledOut = true;
    return 1;
  }
  return 0;
}

// Adds the deployment's CA file to the trust store libcurl has already loaded.
CURLcode addTrustAnchors(CURL*, void* sslContext, void* transfer) {
  const std::string& file = static_cast<Transfer*>(transfer)->caFile;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return X509_STORE_load_file(store, file.c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool configure(Transfer& t) {
  CURL* e = t.easy;
  const URLRequest& r = t.request;
  bool ok = curl_easy_setopt(e, CURLOPT_URL, r.url->c_str()) == CURLE_OK;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);

  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    // The anchors go into this connection's store; a store libcurl caches for other handles stays clean.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }

  // An idle time-out: connecting must finish within it, and afterwards the transfer fails only when
  // nothing at all has moved for that long.
  const double timeout = r.timeout > 0 ? r.timeout : 60;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
  t.idleLimit = static_cast<curl_off_t>(timeout * 1e6);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, watchIdle);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->data() : "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
  }
  for (const auto& [name, value] : r.headers) {
    t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
  }
  // libcurl would announce large bodies with "Expect: 100-continue"; send them straight away.
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return ok;
}

// The process's one libcurl worker: a multi handle driven by one thread.
class CurlWorker {
 public:
  // Never destroyed: senders may still add work while the process exits. The thread is stopped at exit
  // so that it is not inside libcurl while the TLS library cleans up.
  static CurlWorker& shared() {
    static CurlWorker* worker = [] {
      auto* w = new CurlWorker();
      std::atexit([] { shared().shutdown(); });
      return w;
    }();
    return *worker;
  }

  void add(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  CurlWorker() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        incoming.swap(pending_);
      }
      for (auto& t : incoming) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(std::move(t), CURLE_FAILED_INIT);
          continue;
        }
        CURL* easy = t->easy;
        active.emplace(easy, std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        auto transfer = std::move(it->second);
        active.erase(it);
        finish(std::move(transfer), result);
      }
      // Wakes on socket activity, on curl's own timers, or on add(); at least once a second while
      // transfers run, so that their idle time-outs are checked.
      curl_multi_poll(multi_, nullptr, 0, active.empty() ? 60000 : 1000, nullptr);
    }
    for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi_, easy);
  }

  static void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    TransportResult result;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      result.status = static_cast<int>(status);
      result.body = std::move(t->received);
    } else {
      long osErrno = 0;
      curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
      const std::string detail = t->errorText[0] ? t->errorText : curl_easy_strerror(code);
      const int urlCode = t->idledOut ? URLError::timedOut : CurlTransport::urlErrorCode(code, osErrno);
      result.error = URLError{urlCode, t->idledOut ? "no progress within the time-out" : detail};
    }
    auto queue = std::move(t->queue);
    queue->async([completion = std::move(t->completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;  // guards pending_ and stopping_
  std::vector<std::unique_ptr<Transfer>> pending_;
  bool stopping_ = false;
};

}  // namespace

std::shared_ptr<CurlTransport> CurlTransport::make() {
  Options options;
  options.caFile = Settings::current().caFile;
  return make(std::move(options));
}

std::shared_ptr<CurlTransport> CurlTransport::make(Options options) {
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(options)));
}

CurlTransport::CurlTransport(Options options)
    : options_(std::move(options)), queue_(SerialQueue::make("dk.quorvantis.http.session")) {}

std::shared_ptr<DataTask> CurlTransport::start(const URLRequest& request, Completion completion) {
  auto task = std::make_shared<DataTask>(nextTask_++);
  auto transfer = std::make_unique<Transfer>();
  transfer->request = request;
  transfer->caFile = options_.caFile ? options_.caFile->string() : std::string();
  transfer->queue = queue_;
  transfer->completion = std::move(completion);
  transfer->easy = request.url ? curl_easy_init() : nullptr;
  if (!transfer->easy || !configure(*transfer)) {
    const int code = request.url ? URLError::unknown : URLError::badURL;
    queue_->async([completion = std::move(transfer->completion), code] {
      completion(
          TransportResult{URLError{code, "the request could not be prepared"}, std::nullopt, std::nullopt});
    });
    return task;
  }
  CurlWorker::shared().add(std::move(transfer));
  return task;
}

int CurlTransport::urlErrorCode(int curlCode, long osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return URLError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return osErrno == ENETUNREACH || osErrno == ENETDOWN ? URLError::notConnectedToInternet
                                                           : URLError::cannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return URLError::networkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLError::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return URLError::secureConnectionFailed;
    case CURLE_URL_MALFORMAT:
      return URLError::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::unsupportedURL;
    case CURLE_WEIRD_SERVER_REPLY:
      return URLError::badServerResponse;
    case CURLE_ABORTED_BY_CALLBACK:
      return URLError::cancelled;
    default:
      return URLError::unknown;
  }
}

}  // namespace qv
