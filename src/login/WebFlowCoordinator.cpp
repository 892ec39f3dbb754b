#include "login/WebFlowCoordinator.h"

#include <utility>

#include "core/LogSafe.h"
#include "login/LoginAddresses.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

WebFlowCoordinator::WebFlowCoordinator(std::shared_ptr<WebFlowHandler> handler, WebPage& page,
                                       LoggerUtil& log, std::shared_ptr<const Settings> settings)
    : handler_(std::move(handler)), page_(page), log_(log), settings_(std::move(settings)) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(handler_ != nullptr, "a web page needs a flow handler");
  QV_CHECK(settings_ != nullptr, "a web page needs the settings");
  page_.setEvents(this);
}

WebFlowCoordinator::~WebFlowCoordinator() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  page_.setEvents(nullptr);
}

void WebFlowCoordinator::create(const URLRequest& request) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  lastLoadedURL_ = request.url;
  lastLoadedHeaders_ = request.headers;
  page_.load(request);
  log_.write("WebView created, loading " + LogSafe::text(request.url), LogLevel::info);
}

void WebFlowCoordinator::update(const URLRequest& request) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  // A redraw for any other reason (the wait overlay, say) must never reload the page.
  if (request.url == lastLoadedURL_ && !needsReload_) return;
  log_.write("WebView loading " + LogSafe::text(request.url), LogLevel::info);
  lastLoadedURL_ = request.url;
  lastLoadedHeaders_ = request.headers;
  needsReload_ = false;
  page_.load(request);
}

// The handler may change its state, and the view may drop this coordinator in answer: after calling the
// handler only what outlives the coordinator is used.

void WebFlowCoordinator::decidePolicy(const std::optional<std::string>& target) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  // Every navigation is allowed (the engine never waits for us); the handler only follows it.
  WebPage& page = page_;
  LoggerUtil& log = log_;
  const auto handler = handler_;
  if (target) handler->webViewWillNavigateTo(*target);
  log.write("WebView decide policy for " + LogSafe::text(page.currentUrl()), LogLevel::info);
}

void WebFlowCoordinator::didCommit() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const std::optional<std::string> url = page_.currentUrl();
  if (!url) return;
  // Back at the web client's start, wherever from: the next redraw loads the flow's first page again,
  // even when the handler's request has not changed.
  if (url != lastLoadedURL_ && login::isClientUIPage(*settings_, *url, "index")) needsReload_ = true;
  log_.write("WebView navigated to " + LogSafe::text(url), LogLevel::debug);
  const auto handler = handler_;
  handler->webViewDidNavigateTo(*url);
}

void WebFlowCoordinator::didFinish() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const std::optional<std::string> url = page_.currentUrl();
  log_.write("WebView finished loading " + LogSafe::text(url), LogLevel::info);
  if (!url) return;
  const auto handler = handler_;
  handler->webViewDidFinishLoading(*url);
}

void WebFlowCoordinator::didFail(const WebPageError& error, bool provisional) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  // A load replaced by a newer one is no failure.
  if (error.cancelled) return;
  const char* prefix =
      provisional ? "WebView provisional navigation failed: " : "WebView navigation failed: ";
  log_.write(prefix + error.domain + " " + std::to_string(error.code) + " — " + error.description,
             LogLevel::warning);
  // A page that fails after the sign-in has succeeded must not undo it.
  if (handler_->state().kind() == WebFlowState::Case::success) return;
  const auto handler = handler_;
  handler->setState(WebFlowState::failure(error.description));
}

int WebFlowCoordinator::recordCrash() {
  const double now = uptimeNow();
  while (!crashUptimes_.empty() && now - crashUptimes_.front() >= kCrashWindowSeconds)
    crashUptimes_.pop_front();
  crashUptimes_.push_back(now);
  return static_cast<int>(crashUptimes_.size());
}

void WebFlowCoordinator::contentProcessTerminated() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const int crashes = recordCrash();
  if (crashes > kMaxCrashReloads) {
    // A page that brings its renderer down every time would otherwise reload for ever.
    log_.write(
        "WebKit content process terminated " + std::to_string(crashes) + " times within 60 s — not reloading",
        LogLevel::warning);
    if (handler_->state().kind() == WebFlowState::Case::success) return;
    const auto handler = handler_;
    handler->setState(WebFlowState::failure(std::string(kCrashFailureText)));
    return;
  }
  log_.write("WebKit content process terminated — reloading", LogLevel::warning);
  if (!lastLoadedURL_) return;
  // The page's own header fields go along (the backend's login start needs the client's authorization);
  // the page sends them only to the request's own origin, as on the first load.
  URLRequest request;
  request.url = lastLoadedURL_;
  request.headers = lastLoadedHeaders_;
  request.cachePolicy = URLRequest::CachePolicy::useProtocolCachePolicy;
  request.timeout = 60;
  page_.load(request);
}

}  // namespace qv
