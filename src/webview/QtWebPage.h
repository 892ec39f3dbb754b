#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <optional>
#include <string>

#include "login/WebPage.h"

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
  void restartAt(const QUrl& target);
  void urlChanged();
  void finished();
  void loadingChanged(const QWebEngineLoadingInfo& info);
  void rendererEnded();

  // Torn down by the destructor in this order: the view, the page, the profile, then the interceptor the
  // profile calls.
  std::unique_ptr<HeaderInterceptor> interceptor_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<RefusingPage> page_;
  QPointer<QWebEngineView> view_;  // also owned by the parent widget, which may delete it first
  WebPageEvents* events_ = nullptr;
  // Where the running main-frame load stands. Qt has no signal of its own for a commit: the page's address
  // changes when a load commits (after its redirects), and a load that ends well without an address
  // change (the same address loaded again) committed all the same, just before it finished.
  enum class Phase { idle, loading, committed };
  Phase phase_ = Phase::idle;
  // A redirect hop this page loads anew, so that the header fields reach exactly the origin's requests:
  // its decision is not reported twice, and the stopped hop is no failure.
  std::optional<QUrl> restartAt_;
  bool restarting_ = false;  // until the stopped hop's cancellation arrives, or the load commits
};

std::unique_ptr<QtWebPage> makeQtWebPage(QWidget* parent);

}  // namespace qv
