#include "webview/QtWebPage.h"

#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <mutex>
#include <utility>

#include "webview/LoadErrorText.h"

namespace qv {
namespace {

// No field of a login page offers saved or suggested input, also fields the page adds later.
constexpr char kStripScript[] = R"JS((function () {
  function strip() {
    document.querySelectorAll("form").forEach(function (form) {
      form.setAttribute("autocomplete", "off");
    });
    document.querySelectorAll("input").forEach(function (input) {
      input.setAttribute("autocomplete", "off");
      input.setAttribute("autocorrect", "off");
      input.setAttribute("autocapitalize", "off");
      input.setAttribute("spellcheck", "false");
    });
  }
  strip();
  document.addEventListener("DOMContentLoaded", strip);
  new MutationObserver(strip).observe(document.documentElement, { childList: true, subtree: true });
})();)JS";

// Chromium's net::ERR_ABORTED: the load was abandoned, as when a new navigation replaces it.
constexpr int kAborted = -3;
// Chromium's net::ERR_DISALLOWED_URL_SCHEME: what a refused address of another program's is to the flow.
constexpr int kDisallowedScheme = -301;

// Whether the engine shows `url` itself; any other address belongs to another program, which the page
// refuses to hand it to (the engine then abandons the load as if replaced).
bool isShownByTheEngine(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == "https" || scheme == "http" || scheme == "data" || scheme == "about" || scheme == "blob";
}

std::optional<std::string> text(const QUrl& url) {
  if (url.isEmpty()) return std::nullopt;
  return url.toString(QUrl::FullyEncoded).toStdString();
}

struct Origin {
  QString scheme;
  QString host;
  int port = -1;

  static Origin of(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    const int fallback = scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
    return Origin{scheme, url.host().toLower(), url.port(fallback)};
  }
  bool operator==(const Origin&) const = default;
};

}  // namespace

// Adds the loaded request's header fields to the requests of that request's own origin, and to no other.
// Chromium keeps a request's header fields along its redirects and asks no interceptor again, so the page
// restarts a main-frame navigation whose next hop should carry them and does not, or the other way round.
class HeaderInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  void set(const QUrl& url, HeaderFields headers) {
    std::lock_guard lock(mutex_);
    origin_ = Origin::of(url);
    headers_ = std::move(headers);
  }

  // Whether a main-frame redirect to `target` must start over to get (or lose) the header fields.
  bool redirectNeedsRestart(const QUrl& target) {
    std::lock_guard lock(mutex_);
    return carrying_ != carries(target);
  }

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    std::lock_guard lock(mutex_);
    const bool add = carries(info.requestUrl());
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) carrying_ = add;
    if (!add) return;
    for (const auto& [name, value] : headers_) {
      info.setHttpHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
  }

 private:
  bool carries(const QUrl& url) const { return !headers_.empty() && Origin::of(url) == origin_; }

  std::mutex mutex_;  // Qt calls interceptRequest on its own schedule; guards the members below
  Origin origin_;
  HeaderFields headers_;
  bool carrying_ = false;  // the running main-frame request got the header fields
};

// Refuses everything a page can ask for besides showing itself, and hands navigation decisions on.
class RefusingPage final : public QWebEnginePage {
 public:
  RefusingPage(QWebEngineProfile* profile, QtWebPage& owner) : QWebEnginePage(profile), owner_(owner) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    owner_.decide(url, isMainFrame);
    if (isMainFrame && type == NavigationTypeRedirect && owner_.interceptor_->redirectNeedsRestart(url)) {
      owner_.restartAt(url);
      return false;
    }
    return true;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override { return {}; }
  void javaScriptAlert(const QUrl&, const QString&) override {}
  bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
  bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {
  }

 private:
  QtWebPage& owner_;
};

QtWebPage::QtWebPage(QWidget* parent)
    : interceptor_(std::make_unique<HeaderInterceptor>()),
      profile_(std::make_unique<QWebEngineProfile>()) {  // no storage name: off the record
  profile_->setHttpCacheType(QWebEngineProfile::NoCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile_->setUrlRequestInterceptor(interceptor_.get());
  connect(profile_.get(), &QWebEngineProfile::downloadRequested, this,
          [](QWebEngineDownloadRequest* download) { download->cancel(); });

  QWebEngineScript script;
  script.setName("strip");
  script.setSourceCode(kStripScript);
  script.setInjectionPoint(QWebEngineScript::DocumentReady);
  script.setRunsOnSubFrames(false);
  // The attributes land in the page's own document; a world of our own keeps the page's scripts away
  // from the function.
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  profile_->scripts()->insert(script);

  page_ = std::make_unique<RefusingPage>(profile_.get(), *this);
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  // An address the engine cannot show itself (mailto:, a scheme of another program's) would go to the
  // desktop, which starts whatever program claims it: a page of the login must start nothing.
  page_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
  connect(page_.get(), &QWebEnginePage::certificateError, this,
          [](QWebEngineCertificateError error) { error.rejectCertificate(); });
  connect(page_.get(), &QWebEnginePage::selectClientCertificate, this,
          [](QWebEngineClientCertificateSelection selection) { selection.selectNone(); });
  connect(page_.get(), &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            page_->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
          });
  connect(page_.get(), &QWebEnginePage::fullScreenRequested, this,
          [](QWebEngineFullScreenRequest request) { request.reject(); });
  connect(page_.get(), &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  connect(page_.get(), &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  // A failed load stays a failure before commit, as the login expects, instead of committing an error
  // page of the engine's own.
  page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  connect(page_.get(), &QWebEnginePage::urlChanged, this, &QtWebPage::urlChanged);
  connect(page_.get(), &QWebEnginePage::loadingChanged, this, &QtWebPage::loadingChanged);
  connect(page_.get(), &QWebEnginePage::renderProcessTerminated, this, &QtWebPage::rendererEnded);

  view_ = new QWebEngineView(parent);
  view_->setPage(page_.get());
}

QtWebPage::~QtWebPage() {
  events_ = nullptr;
  delete view_.data();
  page_.reset();
  profile_.reset();
}

QWidget* QtWebPage::widget() const {
  return view_.data();
}

qint64 QtWebPage::rendererPid() const {
  return page_->renderProcessPid();
}

void QtWebPage::load(const URLRequest& request) {
  if (!request.url) return;
  const QUrl url(QString::fromStdString(*request.url), QUrl::StrictMode);
  interceptor_->set(url, request.headers);
  // The profile keeps no HTTP cache at all, so a request that must bypass the cache always does.
  page_->load(url);
}

std::optional<std::string> QtWebPage::currentUrl() const {
  return text(page_->url());
}

void QtWebPage::setEvents(WebPageEvents* events) {
  events_ = events;
}

void QtWebPage::decide(const QUrl& target, bool isMainFrame) {
  // The restarted hop was decided already, as the redirect it is.
  if (isMainFrame && restartAt_ && *restartAt_ == target) {
    restartAt_.reset();
    return;
  }
  if (events_) events_->decidePolicy(text(target));
}

void QtWebPage::restartAt(const QUrl& target) {
  restartAt_ = target;
  restarting_ = true;
  // Not from inside the engine's own decision.
  QMetaObject::invokeMethod(
      this, [this, target] { page_->load(target); }, Qt::QueuedConnection);
}

void QtWebPage::urlChanged() {
  // Outside a load the address changes only within the document (a fragment): no navigation of its own.
  if (phase_ != Phase::loading) return;
  phase_ = Phase::committed;
  restarting_ = false;
  if (events_) events_->didCommit();
}

void QtWebPage::finished() {
  restarting_ = false;
  const bool committed = phase_ == Phase::committed;
  phase_ = Phase::idle;
  if (!committed && events_) events_->didCommit();
  if (events_) events_->didFinish();
}

void QtWebPage::loadingChanged(const QWebEngineLoadingInfo& info) {
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      phase_ = Phase::loading;
      return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
      finished();
      return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus: {
      // An answer with an error status is still a page that loaded: a 404 shows its body.
      if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        finished();
        return;
      }
      // A refused link to another program fails, as any address the page cannot show.
      const bool refused = !isShownByTheEngine(info.url());
      const bool cancelled = !refused && (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus ||
                                          info.errorCode() == kAborted);
      // The redirect this page stopped itself to start over is not a failure of the load.
      if (cancelled && restarting_) {
        restarting_ = false;
        return;
      }
      const bool provisional = phase_ != Phase::committed;
      phase_ = Phase::idle;
      WebPageError error;
      error.domain = loadErrorDomain(info.errorDomain());
      error.code = refused ? kDisallowedScheme : info.errorCode();
      error.description = loadErrorText(info.errorDomain(), error.code);
      error.cancelled = cancelled;
      if (events_) events_->didFail(error, provisional);
      return;
    }
  }
}

void QtWebPage::rendererEnded() {
  if (events_) events_->contentProcessTerminated();
}

std::unique_ptr<QtWebPage> makeQtWebPage(QWidget* parent) {
  return std::make_unique<QtWebPage>(parent);
}

}  // namespace qv
