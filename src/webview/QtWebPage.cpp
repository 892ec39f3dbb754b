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

const char* domainName(QWebEngineLoadingInfo::ErrorDomain domain) {
  switch (domain) {
    case QWebEngineLoadingInfo::NoErrorDomain: return "NoErrorDomain";
    case QWebEngineLoadingInfo::InternalErrorDomain: return "InternalErrorDomain";
    case QWebEngineLoadingInfo::ConnectionErrorDomain: return "ConnectionErrorDomain";
    case QWebEngineLoadingInfo::CertificateErrorDomain: return "CertificateErrorDomain";
    case QWebEngineLoadingInfo::HttpErrorDomain: return "HttpErrorDomain";
    case QWebEngineLoadingInfo::FtpErrorDomain: return "FtpErrorDomain";
    case QWebEngineLoadingInfo::DnsErrorDomain: return "DnsErrorDomain";
    case QWebEngineLoadingInfo::HttpStatusCodeDomain: return "HttpStatusCodeDomain";
  }
  return "UnknownErrorDomain";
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
// Chromium keeps a request's extra headers along its redirects, so the fields are never handed to the
// navigation itself: each request to the origin gets them here on its own.
class HeaderInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  void set(const QUrl& url, HeaderFields headers) {
    std::lock_guard lock(mutex_);
    origin_ = Origin::of(url);
    headers_ = std::move(headers);
  }

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    std::lock_guard lock(mutex_);
    if (headers_.empty() || Origin::of(info.requestUrl()) != origin_) return;
    for (const auto& [name, value] : headers_) {
      info.setHttpHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
  }

 private:
  std::mutex mutex_;  // Qt calls interceptRequest on its own schedule; guards the two below
  Origin origin_;
  HeaderFields headers_;
};

// Refuses everything a page can ask for besides showing itself, and hands navigation decisions on.
class RefusingPage final : public QWebEnginePage {
 public:
  RefusingPage(QWebEngineProfile* profile, QtWebPage& owner) : QWebEnginePage(profile), owner_(owner) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    owner_.decide(url, isMainFrame);
    return true;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override { return {}; }
  void javaScriptAlert(const QUrl&, const QString&) override {}
  bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
  bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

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

QWidget* QtWebPage::widget() const { return view_.data(); }

qint64 QtWebPage::rendererPid() const { return page_->renderProcessPid(); }

void QtWebPage::load(const URLRequest& request) {
  if (!request.url) return;
  const QUrl url(QString::fromStdString(*request.url), QUrl::StrictMode);
  interceptor_->set(url, request.headers);
  // The profile keeps no HTTP cache at all, so a request that must bypass the cache always does.
  page_->load(url);
}

std::optional<std::string> QtWebPage::currentUrl() const { return text(page_->url()); }

void QtWebPage::setEvents(WebPageEvents* events) { events_ = events; }

void QtWebPage::decide(const QUrl& target, bool /*isMainFrame*/) {
  if (events_) events_->decidePolicy(text(target));
}

void QtWebPage::urlChanged(const QUrl& /*url*/) {
  committed_ = true;
  if (events_) events_->didCommit();
}

void QtWebPage::loadingChanged(const QWebEngineLoadingInfo& info) {
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      committed_ = false;
      return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
      if (events_) events_->didFinish();
      return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus: {
      WebPageError error;
      error.domain = domainName(info.errorDomain());
      error.code = info.errorCode();
      error.description = info.errorString().toStdString();
      error.cancelled =
          info.status() == QWebEngineLoadingInfo::LoadStoppedStatus || info.errorCode() == kAborted;
      if (events_) events_->didFail(error, !committed_);
      return;
    }
  }
}

void QtWebPage::rendererEnded() {
  if (events_) events_->contentProcessTerminated();
}

std::unique_ptr<QtWebPage> makeQtWebPage(QWidget* parent) { return std::make_unique<QtWebPage>(parent); }

}  // namespace qv
