#include "core/http/CurlTransport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>

#include "core/http/CurlTransfer.h"
#include "core/http/TrustAnchors.h"
#include "runtime/Fatal.h"

namespace qv {
namespace curl {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, TextFree>;

// No exception may leave a callback: it would unwind through libcurl's C frames.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* transfer) noexcept {
  auto* t = static_cast<Transfer*>(transfer);
  const std::size_t n = size * count;
  if (n > CurlTransport::kMaxBodyBytes - t->received.size()) {
    t->stop = Stop::tooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    t->received.append(data, n);
  } catch (...) {
    t->stop = Stop::noMemory;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Header lines move too: counted here, so that an answer whose headers arrive slowly is not idle.
std::size_t countHeader(char*, std::size_t size, std::size_t count, void* transfer) noexcept {
  static_cast<Transfer*>(transfer)->headerBytes += static_cast<curl_off_t>(size * count);
  return size * count;
}

// Fails the transfer once nothing has moved, either way, for the request's time-out, or once the
// whole request (redirect hops included) has run for its total limit. Bytes of the answer's headers
// count as movement as well as those of either body.
int watchTime(void* transfer, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) noexcept {
  auto* t = static_cast<Transfer*>(transfer);
  curl_off_t elapsed = 0;
  curl_easy_getinfo(t->easy.get(), CURLINFO_TOTAL_TIME_T, &elapsed);
  if (t->earlierHops + elapsed >= t->totalLimit) {
    t->stop = Stop::total;
    return 1;
  }
  const curl_off_t bytes = downloaded + uploaded + t->headerBytes;
  if (bytes != t->lastBytes) {
    t->lastBytes = bytes;
    t->lastMoved = elapsed;
    return 0;
  }
  if (elapsed - t->lastMoved >= t->idleLimit) {
    t->stop = Stop::idle;
    return 1;
  }
  return 0;
}

// Gives the connection the shared trust anchors in place of the store libcurl made for it (left empty:
// libcurl is told to load nothing itself). Without them the connection fails, never trusting less.
CURLcode useTrustAnchors(CURL*, void* sslContext, void* transfer) noexcept {
  auto* t = static_cast<Transfer*>(transfer);
  if (!t) return CURLE_SSL_CACERT_BADFILE;
  if (t->duringTlsSetup) t->duringTlsSetup();
  X509_STORE* store = t->trust.get();
  if (!store || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);  // takes the reference
  return CURLE_OK;
}

// Collects the first option libcurl refused; a request goes out only when every option was taken.
class OptionCheck {
 public:
  explicit OptionCheck(const Transfer& t) : easy_(t.easy.get()), refused_(t.refusedOption) {}
  CURL* easy() const { return easy_; }
  void record(const char* name, int option, CURLcode code) {
    if (option == refused_) code = CURLE_UNKNOWN_OPTION;
    if (code != CURLE_OK && !failure_)
      failure_ = std::string("cannot set ") + name + ": " + curl_easy_strerror(code);
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  CURL* easy_;
  int refused_;
  std::optional<std::string> failure_;
};

// Through a macro so that curl's own type checks of the value still apply.
#define QV_SETOPT(check, option, value) \
  (check).record(#option, option, curl_easy_setopt((check).easy(), option, value))

void setMethod(OptionCheck& c, const Transfer& t, const std::string& method, bool withBody) {
  if (method == "GET") {
    QV_SETOPT(c, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    QV_SETOPT(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  QV_SETOPT(c, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  QV_SETOPT(c, CURLOPT_POST, 1L);
  // The request's shared bytes, kept alive by the transfer's copy of the request.
  const SharedBytes* body = withBody && t.request.body ? &*t.request.body : nullptr;
  QV_SETOPT(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
  QV_SETOPT(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
}

// Sets every option of the first hop; the failure when libcurl refuses one.
std::optional<std::string> configure(Transfer& t) {
  OptionCheck c(t);
  const URLRequest& r = t.request;
  QV_SETOPT(c, CURLOPT_URL, r.url->c_str());
  QV_SETOPT(c, CURLOPT_PRIVATE, static_cast<void*>(&t));
  QV_SETOPT(c, CURLOPT_NOSIGNAL, 1L);
  QV_SETOPT(c, CURLOPT_ERRORBUFFER, t.errorText);
  QV_SETOPT(c, CURLOPT_WRITEFUNCTION, collect);
  QV_SETOPT(c, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  QV_SETOPT(c, CURLOPT_HEADERFUNCTION, countHeader);
  QV_SETOPT(c, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  // A body declared larger than the limit is refused before it is read.
  QV_SETOPT(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(CurlTransport::kMaxBodyBytes));
  QV_SETOPT(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed by the worker itself, within the request's own origin only.
  QV_SETOPT(c, CURLOPT_FOLLOWLOCATION, 0L);
  QV_SETOPT(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");

  QV_SETOPT(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  QV_SETOPT(c, CURLOPT_SSL_VERIFYPEER, 1L);
  QV_SETOPT(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust anchors are parsed once for the runtime and shared (see TrustAnchors.h); libcurl would
  // parse its whole bundle again for each connection.
  QV_SETOPT(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  QV_SETOPT(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  QV_SETOPT(c, CURLOPT_SSL_CTX_FUNCTION, useTrustAnchors);
  QV_SETOPT(c, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
  // libcurl would otherwise keep the first connection's store for the later ones, whatever their anchors.
  QV_SETOPT(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);

  // An idle time-out: connecting must finish within it, and afterwards the transfer fails only when
  // nothing at all (request, answer headers or answer body) has moved for that long. A total limit of
  // kTotalLimitFactor time-outs ends a transfer that keeps moving but never finishes.
  const double timeout = r.timeout > 0 ? r.timeout : 60;
  QV_SETOPT(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
  t.idleLimit = static_cast<curl_off_t>(timeout * 1e6);
  t.totalLimit = static_cast<curl_off_t>(timeout * CurlTransport::kTotalLimitFactor * 1e6);
  QV_SETOPT(c, CURLOPT_NOPROGRESS, 0L);
  QV_SETOPT(c, CURLOPT_XFERINFOFUNCTION, watchTime);
  QV_SETOPT(c, CURLOPT_XFERINFODATA, static_cast<void*>(&t));

  setMethod(c, t, r.method, true);
  for (const auto& [name, value] : r.headers) {
    curl_slist* longer = curl_slist_append(t.headers.get(), (name + ": " + value).c_str());
    if (!longer) return "cannot build the header list";
    (void)t.headers.release();
    t.headers.reset(longer);
  }
  // libcurl would announce large bodies with "Expect: 100-continue"; send them straight away.
  curl_slist* longer = curl_slist_append(t.headers.get(), "Expect:");
  if (!longer) return "cannot build the header list";
  (void)t.headers.release();
  t.headers.reset(longer);
  QV_SETOPT(c, CURLOPT_HTTPHEADER, t.headers.get());
  return c.failure();
}

// Scheme, host and port of an absolute URL, the port filled in from the scheme when not written.
std::optional<std::string> originOf(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string origin;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    const CurlText owned(text);
    std::string piece(owned.get());
    for (char& ch : piece) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    origin += piece + "|";
  }
  return origin;
}

bool isFollowable(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// 307 and 308 keep the method and the body; 303, and 301 or 302 after a POST, go on as a GET without a
// body, as the platform's URL loading does.
bool followRedirect(Transfer& t, long status, std::optional<std::string>* failure) {
  if (!isFollowable(status) || t.redirects >= CurlTransport::kMaxRedirects) return false;
  char* location = nullptr;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
    return false;
  const std::string target(location);
  const auto from = originOf(*t.request.url);
  const auto to = originOf(target);
  if (!from || !to || *from != *to) return false;

  curl_off_t hop = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_TOTAL_TIME_T, &hop);
  t.earlierHops += hop;
  t.lastMoved = 0;
  t.lastBytes = -1;
  t.headerBytes = 0;
  t.received.clear();
  ++t.redirects;
  OptionCheck c(t);
  QV_SETOPT(c, CURLOPT_URL, target.c_str());
  const bool toGet = status == 303 || ((status == 301 || status == 302) && t.request.method == "POST");
  if (toGet && t.request.method != "GET") setMethod(c, t, "GET", false);
  *failure = c.failure();
  return true;
}

#undef QV_SETOPT

// The outcome of a finished hop.
TransportResult resultOf(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return TransportResult{std::nullopt, static_cast<int>(status), std::move(t.received)};
  }
  switch (t.stop) {
    case Stop::idle:
      return failure(URLError::timedOut, "no progress within the time-out");
    case Stop::total:
      return failure(URLError::timedOut, "not finished within the total limit");
    case Stop::tooLarge:
      return failure(URLError::dataLengthExceedsMaximum, "the answer is larger than the limit");
    case Stop::noMemory:
      return failure(URLError::unknown, "no memory for the answer");
    case Stop::none:
      break;
  }
  long osErrno = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &osErrno);
  return failure(CurlTransport::urlErrorCode(code, osErrno),
                 t.errorText[0] ? t.errorText : curl_easy_strerror(code));
}

}  // namespace curl

std::shared_ptr<CurlTransport> CurlTransport::make(std::shared_ptr<CurlRuntime> runtime, Options options) {
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(runtime), std::move(options)));
}

CurlTransport::CurlTransport(std::shared_ptr<CurlRuntime> runtime, Options options)
    : runtime_(std::move(runtime)),
      options_(std::move(options)),
      queue_(SerialQueue::make("dk.quorvantis.http.session")),
      trust_(QV_REQUIRED(runtime_.get(), "an HTTPS session needs the curl runtime")
                 .trustAnchors()
                 .forCaFile(options_.caFile)) {
  runtime_->enroll(queue_);
}

std::shared_ptr<DataTask> CurlTransport::start(const URLRequest& request, Completion completion) {
  auto task = std::make_shared<DataTask>(nextTask_++);
  if (!request.url) {
    curl::deliver(queue_, std::move(completion),
                  curl::failure(URLError::badURL, "the request has no address"));
    return task;
  }
  auto transfer = std::make_unique<curl::Transfer>();
  transfer->request = request;
  transfer->trust = trust_;
  transfer->duringTlsSetup = options_.duringTlsSetupForTesting;
  transfer->refusedOption = options_.refuseOptionForTesting;
  transfer->queue = queue_;
  transfer->completion = std::move(completion);
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) {
    curl::deliver(std::move(transfer), curl::failure(URLError::unknown, "the request could not be prepared"));
    return task;
  }
  if (auto refused = curl::configure(*transfer)) {
    curl::deliver(std::move(transfer),
                  curl::failure(URLError::unknown, "the request could not be prepared: " + *refused));
    return task;
  }
  runtime_->add(std::move(transfer));
  return task;
}

bool CurlTransport::close(double seconds) {
  return runtime_->shutdown(seconds);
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
    case CURLE_FILESIZE_EXCEEDED:
      return URLError::dataLengthExceedsMaximum;
    case CURLE_ABORTED_BY_CALLBACK:
      return URLError::cancelled;
    default:
      return URLError::unknown;
  }
}

}  // namespace qv
