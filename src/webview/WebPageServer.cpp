#include "webview/WebPageServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "webview/QtWebPage.h"

namespace qv {
namespace {

// The most pages the client keeps at once (a flow's page and the wait page over it, and the ones on
// their way out); more is a client gone wrong.
constexpr std::size_t kMaxServedPages = 16;
constexpr int kMaxViewSide = 16384;

int clampSide(std::int32_t side) {
  return side < 1 ? 1 : side > kMaxViewSide ? kMaxViewSide : side;
}

int clampPosition(std::int32_t at) {
  return at < -kMaxViewSide ? -kMaxViewSide : at > kMaxViewSide ? kMaxViewSide : at;
}

// Keeps a view's window above the client's window: the engine's first frame makes Qt create the view's
// native window anew (for another kind of surface), and the new one would start out on its own.
class HostKeeper final : public QObject {
 public:
  HostKeeper(QWidget& view, QWindow* host) : view_(view), host_(host) {}

  void keep() {
    QWindow* window = view_.windowHandle();
    if (host_ && window && window->transientParent() != host_) window->setTransientParent(host_);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &view_ && event->type() == QEvent::WinIdChange) keep();
    return false;
  }

 private:
  QWidget& view_;
  QWindow* const host_;
};

}  // namespace

// One page and its view, reporting its events to the client under its id.
class WebPageServer::Page final : public WebPageEvents {
 public:
  Page(WebPageServer& server, const wire::Open& open) : server_(server), id_(open.page) {
    page_ = makeQtWebPage(nullptr);
    page_->setEvents(this);
    QWidget* view = page_->widget();
    // A window of its own without a frame, kept over the client's widget for it and above the client's
    // window; it takes the keyboard only when the student clicks into it.
    view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    view->setAttribute(Qt::WA_ShowWithoutActivating);
    view->setWindowTitle(QStringLiteral("Quorvantis"));
    if (open.hostWindow != 0) host_ = QWindow::fromWinId(static_cast<WId>(open.hostWindow));
    keeper_ = std::make_unique<HostKeeper>(*view, host_);
    view->installEventFilter(keeper_.get());
    view->winId();
    keeper_->keep();
    place(open.place);
  }
  ~Page() override {
    page_->setEvents(nullptr);
    if (QWidget* view = page_->widget()) view->removeEventFilter(keeper_.get());
    page_.reset();
    keeper_.reset();
    delete host_;
  }

  void load(const wire::Load& load) {
    URLRequest request;
    request.url = load.url;
    request.headers = load.headers;
    page_->load(request);
  }
  void place(const wire::Place& place) {
    QWidget* view = page_->widget();
    if (!view) return;
    view->setGeometry(clampPosition(place.x), clampPosition(place.y), clampSide(place.width),
                      clampSide(place.height));
    view->setVisible(place.visible);
  }

  void decidePolicy(const std::optional<std::string>& target) override {
    wire::PageEvent e = event(wire::EventKind::decidePolicy);
    e.target = target;
    server_.send(e);
  }
  void didCommit() override { server_.send(event(wire::EventKind::didCommit)); }
  void didFinish() override { server_.send(event(wire::EventKind::didFinish)); }
  void didFail(const WebPageError& error, bool provisional) override {
    wire::PageEvent e = event(wire::EventKind::didFail);
    e.domain = error.domain;
    e.code = error.code;
    e.cancelled = error.cancelled;
    e.provisional = provisional;
    server_.send(e);
  }
  void contentProcessTerminated() override { server_.send(event(wire::EventKind::contentProcessTerminated)); }

 private:
  wire::PageEvent event(wire::EventKind kind) const {
    wire::PageEvent e;
    e.page = id_;
    e.kind = kind;
    e.currentUrl = page_->currentUrl();
    return e;
  }

  WebPageServer& server_;
  const wire::PageId id_;
  std::unique_ptr<QtWebPage> page_;
  QWindow* host_ = nullptr;  // the client's window, not ours: deleting it leaves it to the client
  std::unique_ptr<HostKeeper> keeper_;
};

WebPageServer::WebPageServer(UniqueFd socket) : socket_(std::move(socket)) {}

WebPageServer::~WebPageServer() {
  pages_.clear();
}

bool WebPageServer::start() {
  if (!socket_) return false;
  notifier_ = new QSocketNotifier(socket_.get(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readable(); });
  send(wire::Hello{});
  return !ended_;
}

void WebPageServer::readable() {
  char chunk[64 * 1024];
  const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0 || !reader_.append(std::string_view(chunk, static_cast<std::size_t>(n)))) {
    end();
    return;
  }
  while (!ended_) {
    std::optional<std::string> body = reader_.next();
    if (!body) break;
    auto call = wire::decodeCall(*body);
    if (!call) {
      end();
      return;
    }
    handle(call.value());
  }
  if (reader_.failed()) end();
}

void WebPageServer::handle(const wire::Call& call) {
  std::visit(
      [this](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, wire::Open>) {
          if (pages_.count(c.page) || pages_.size() >= kMaxServedPages) {
            end();
            return;
          }
          pages_[c.page] = std::make_unique<Page>(*this, c);
        } else if constexpr (std::is_same_v<T, wire::Load>) {
          if (auto it = pages_.find(c.page); it != pages_.end()) it->second->load(c);
        } else if constexpr (std::is_same_v<T, wire::Place>) {
          if (auto it = pages_.find(c.page); it != pages_.end()) it->second->place(c);
        } else if constexpr (std::is_same_v<T, wire::Close>) {
          pages_.erase(c.page);
        } else {
          send(wire::Pong{c.serial});
        }
      },
      call);
}

void WebPageServer::send(const wire::Event& event) {
  if (ended_) return;
  const std::string frame = wire::encode(event);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(socket_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end();
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void WebPageServer::end() {
  if (ended_) return;
  ended_ = true;
  if (notifier_) notifier_->setEnabled(false);
  QApplication::quit();
}

}  // namespace qv
