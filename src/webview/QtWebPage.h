#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "login/WebPage.h"

class QUrl;
class QWidget;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;

namespace qv {

class HeaderInterceptor;
class RefusingPage;

// A login page on Qt WebEngine: one view on a page of its own off-the-record profile, so no cookie, cache
// or storage of the login outlives it. Everything the page could ask of the student beyond the page itself
// (dialogs, new windows, downloads, permissions, client certificates, files) is refused, certificate errors
// included. Main thread only.
class QtWebPage final : public QObject, public WebPage {
  Q_OBJECT

 public:
  explicit QtWebPage(QWidget* parent = nullptr);
  ~QtWebPage() override;

  QWidget* widget() const;

  void load(const URLRequest& request) override;
  std::optional<std::string> currentUrl() const override;
  void setEvents(WebPageEvents* events) override;

  // The renderer's process id, 0 while none runs.
  qint64 rendererPid() const;

 private:
  friend class RefusingPage;
  void decide(const QUrl& target, bool isMainFrame);
  void urlChanged(const QUrl& url);
  void loadingChanged(const QWebEngineLoadingInfo& info);
  void rendererEnded();

  // Torn down by the destructor in this order: the view, the page, the profile, then the interceptor the
  // profile calls.
  std::unique_ptr<HeaderInterceptor> interceptor_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<RefusingPage> page_;
  QPointer<QWebEngineView> view_;  // also owned by the parent widget, which may delete it first
  WebPageEvents* events_ = nullptr;
  // The running main-frame load has committed; decides whether its failure is provisional.
  bool committed_ = false;
};

std::unique_ptr<QtWebPage> makeQtWebPage(QWidget* parent);

}  // namespace qv
