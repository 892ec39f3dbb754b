#include "ui/LoginPageProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEvent>
#include <QSocketNotifier>
#include <cerrno>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/LoggerUtil.h"
#include "login/PageErrorText.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"
#include "runtime/ThisExecutable.h"

namespace qv {
namespace {

// The most bytes of calls waiting for a process that does not read them.
constexpr std::size_t kMaxPendingCalls = 4 * 1024 * 1024;
// The most bytes read in one pass, so that a flood cannot hold the GUI thread.
constexpr std::size_t kMaxReadPerPass = 1024 * 1024;
// How long an ended process gets to leave on its own before it is asked to (SIGTERM), then killed.
constexpr double kExitGraceSeconds = 3;
// Chromium's net::ERR_FAILED: the page's process could not be started at all.
constexpr int kFailed = -2;

}  // namespace

struct LoginPageProcess::Running {
  UniqueFd socket;
  Subprocess process;
  std::unique_ptr<QSocketNotifier> reads;
  std::unique_ptr<QSocketNotifier> writes;
  wire::FrameReader reader;
  std::string pending;  // calls not yet taken by the socket
  bool ready = false;   // it said hello
  double startedAt = 0;
  std::uint32_t pingSerial = 0;
  std::optional<double> pingSentAt;  // an unanswered check
  DelayedTask watchdog;
};

// The widget a page's view is shown over: its place on the screen, and whether it shows, go to the page as
// the widget, or the window it is in, moves, changes size, shows or hides.
class RemoteWebPage::Area final : public QWidget {
 public:
  Area(RemoteWebPage& page, QWidget* parent) : QWidget(parent), page_(&page) {}
  void detach() { page_ = nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
        changed();
        break;
      default:
        break;
    }
    return QWidget::eventFilter(watched, event);
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (window() != this) window()->installEventFilter(this);
    changed();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    changed();
  }
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    changed();
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    changed();
  }

 private:
  void changed() {
    if (page_) page_->areaChanged();
  }

  RemoteWebPage* page_;
};

namespace {

wire::Place placeOf(wire::PageId page, const QWidget* area) {
  wire::Place place;
  place.page = page;
  if (!area) return place;
  const QPoint at = area->mapToGlobal(QPoint(0, 0));
  const QSize size = area->size();
  place.x = at.x();
  place.y = at.y();
  place.width = size.width();
  place.height = size.height();
  const QWidget* window = area->window();
  place.visible = area->isVisible() && !(window->windowState() & Qt::WindowMinimized);
  return place;
}

}  // namespace

LoginPageProcess::Launch LoginPageProcess::launchBesideThisExecutable(std::string name) {
  return [name = std::move(name)]() -> Result<Child, std::string> {
    using R = Result<Child, std::string>;
    const auto folder = thisExecutableFolder();
    if (!folder) return R::failure("the client's own executable is unknown");
    const std::string executable = (*folder / name).string();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return R::failure("no socket pair: errno " + std::to_string(errno));
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    // Its standard output and error stay ours: what the web engine says goes where the client's goes.
    SpawnRequest request;
    request.argv = {executable};
    request.descriptors = {
        {STDIN_FILENO, theirs.get()}, {STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}};
    auto started = Subprocess::start(request);
    if (!started) return R::failure(started.error());
    Child child;
    child.socket = std::move(ours);
    child.process = std::move(started.value());
    return R::success(std::move(child));
  };
}

std::shared_ptr<LoginPageProcess> LoginPageProcess::make(Options options) {
  return std::make_shared<LoginPageProcess>(Key{}, std::move(options));
}

LoginPageProcess::LoginPageProcess(Key, Options options) : options_(std::move(options)) {
  QV_CHECK(options_.launch != nullptr, "the login pages need a way to start their process");
  QV_CHECK(options_.reaper != nullptr, "the login pages need a queue to collect their ended processes on");
  QV_CHECK(options_.log != nullptr, "the login pages need the log");
}

LoginPageProcess::~LoginPageProcess() {
  // Its end of the socket reads end of file: it closes its pages and leaves.
  if (child_) release(std::move(child_), false);
}

void LoginPageProcess::release(std::unique_ptr<Running> ended, bool kill) {
  ended->watchdog.cancel();
  ended->reads.reset();
  ended->writes.reset();
  ended->socket.reset();
  if (!ended->process.valid()) return;
  if (kill) (void)ended->process.signal(SIGKILL);
  // Given the grace time to leave on its own, then terminated and killed when it stays; the reaper is
  // drained before main returns.
  options_.reaper->async([process = std::make_shared<Subprocess>(std::move(ended->process))] {
    (void)process->terminate(kExitGraceSeconds);
  });
}

std::unique_ptr<RemoteWebPage> LoginPageProcess::makePage(QWidget* parent) {
  const wire::PageId id = nextPage_++;
  auto page = std::make_unique<RemoteWebPage>(shared_from_this(), id, parent);
  pages_[id] = page.get();
  return page;
}

void LoginPageProcess::load(RemoteWebPage& page, const URLRequest& request) {
  if (!request.url) return;
  if (!ensureRunning()) {
    // Reported as the engine reports a load that cannot start, after this call.
    mainQueue()->async([weak = weak_from_this(), id = page.id_] {
      auto self = weak.lock();
      if (!self) return;
      if (auto it = self->pages_.find(id); it != self->pages_.end()) it->second->failedToStart();
    });
    return;
  }
  if (!page.opened_) open(page);
  page.loaded_ = true;
  send(wire::Load{page.id_, *request.url, request.headers});
}

void LoginPageProcess::place(RemoteWebPage& page) {
  if (!child_ || !page.opened_) return;
  const wire::Place place = placeOf(page.id_, page.area_.data());
  if (place == page.placed_) return;
  page.placed_ = place;
  send(place);
}

void LoginPageProcess::close(RemoteWebPage& page) {
  pages_.erase(page.id_);
  if (child_ && page.opened_) send(wire::Close{page.id_});
}

bool LoginPageProcess::ensureRunning() {
  if (child_) return true;
  auto launched = options_.launch();
  if (!launched) {
    options_.log->write("WebView process could not start: " + launched.error(), LogLevel::warning);
    return false;
  }
  Child& started = launched.value();
  ::fcntl(started.socket.get(), F_SETFL, ::fcntl(started.socket.get(), F_GETFL) | O_NONBLOCK);
  child_ = std::make_unique<Running>();
  child_->socket = std::move(started.socket);
  child_->process = std::move(started.process);
  child_->startedAt = uptimeNow();
  child_->reads = std::make_unique<QSocketNotifier>(child_->socket.get(), QSocketNotifier::Read);
  QObject::connect(child_->reads.get(), &QSocketNotifier::activated, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->readable();
  });
  child_->writes = std::make_unique<QSocketNotifier>(child_->socket.get(), QSocketNotifier::Write);
  child_->writes->setEnabled(false);
  QObject::connect(child_->writes.get(), &QSocketNotifier::activated, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
  for (auto& [id, page] : pages_) {
    page->opened_ = false;
    page->loaded_ = false;
  }
  child_->watchdog = mainQueue()->asyncAfter(options_.pingSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check();
  });
  return true;
}

void LoginPageProcess::open(RemoteWebPage& page) {
  page.opened_ = true;
  page.loaded_ = false;
  wire::Open call;
  call.page = page.id_;
  call.place = placeOf(page.id_, page.area_.data());
  if (QWidget* area = page.area_.data())
    call.hostWindow = static_cast<std::uint64_t>(area->window()->winId());
  page.placed_ = call.place;
  send(call);
}

void LoginPageProcess::send(const wire::Call& call) {
  if (!child_) return;
  const std::string frame = wire::encode(call);
  if (frame.empty()) return;  // over the frame limit: nothing a login page needs
  if (child_->pending.size() + frame.size() > kMaxPendingCalls) {
    lose("it does not take the calls", true);
    return;
  }
  child_->pending += frame;
  flush();
}

void LoginPageProcess::flush() {
  if (!child_) return;
  std::string& pending = child_->pending;
  while (!pending.empty()) {
    const ssize_t n =
        ::send(child_->socket.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      lose("its socket is closed", true);
      return;
    }
    pending.erase(0, static_cast<std::size_t>(n));
  }
  child_->writes->setEnabled(!pending.empty());
}

void LoginPageProcess::readable() {
  // The pages' events may end the window that keeps this.
  const auto self = shared_from_this();
  std::size_t taken = 0;
  char chunk[64 * 1024];
  while (child_ && taken < kMaxReadPerPass) {
    const ssize_t n = ::recv(child_->socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      lose("it ended", true);
      return;
    }
    taken += static_cast<std::size_t>(n);
    if (!child_->reader.append(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      lose("it sent a frame over the limit", true);
      return;
    }
    while (child_) {
      std::optional<std::string> body = child_->reader.next();
      if (!body) break;
      auto event = wire::decodeEvent(*body);
      if (!event) {
        lose("it sent a " + event.error(), true);
        return;
      }
      received(event.value());
    }
    if (child_ && child_->reader.failed()) {
      lose("it sent a frame over the limit", true);
      return;
    }
  }
}

void LoginPageProcess::received(const wire::Event& event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wire::Hello>) {
          child_->ready = true;
        } else if constexpr (std::is_same_v<T, wire::Pong>) {
          if (e.serial == child_->pingSerial) child_->pingSentAt.reset();
        } else {
          if (e.page == 0 || e.page >= nextPage_) {
            lose("it named a page it was never given", true);
            return;
          }
          // A page closed here may still report what happened before its close arrived.
          auto it = pages_.find(e.page);
          if (it == pages_.end() || !it->second->opened_) return;
          it->second->deliver(e);
        }
      },
      event);
}

void LoginPageProcess::check() {
  if (!child_) return;
  const double now = uptimeNow();
  if (!child_->ready && now - child_->startedAt >= options_.startSeconds) {
    lose("it did not start in time", true);
    return;
  }
  if (child_->pingSentAt && now - *child_->pingSentAt >= options_.answerSeconds) {
    lose("it stopped answering", true);
    return;
  }
  if (child_->ready && !child_->pingSentAt) {
    child_->pingSentAt = now;
    send(wire::Ping{++child_->pingSerial});
    if (!child_) return;
  }
  child_->watchdog = mainQueue()->asyncAfter(options_.pingSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check();
  });
}

void LoginPageProcess::lose(const std::string& why, bool reportTerminated) {
  if (!child_) return;
  options_.log->write("WebView process ended: " + why, LogLevel::warning);
  release(std::move(child_), true);
  std::vector<wire::PageId> loaded;
  for (auto& [id, page] : pages_) {
    if (page->opened_ && page->loaded_) loaded.push_back(id);
    page->opened_ = false;
    page->loaded_ = false;
  }
  if (!reportTerminated) return;
  // A report may start the next process (a reload) or close pages: each page is looked up again.
  const auto self = shared_from_this();
  for (const wire::PageId id : loaded) {
    if (auto it = pages_.find(id); it != pages_.end()) it->second->terminated();
  }
}

RemoteWebPage::RemoteWebPage(std::shared_ptr<LoginPageProcess> process, wire::PageId id, QWidget* parent)
    : process_(std::move(process)), id_(id), area_(new Area(*this, parent)) {}

RemoteWebPage::~RemoteWebPage() {
  events_ = nullptr;
  process_->close(*this);
  if (auto* area = static_cast<Area*>(area_.data())) {
    area->detach();
    delete area;
  }
}

void RemoteWebPage::load(const URLRequest& request) {
  process_->load(*this, request);
}

void RemoteWebPage::areaChanged() {
  if (opened_) process_->place(*this);
}

void RemoteWebPage::deliver(const wire::PageEvent& event) {
  currentUrl_ = event.currentUrl;
  if (!events_) return;
  switch (event.kind) {
    case wire::EventKind::decidePolicy:
      events_->decidePolicy(event.target);
      return;
    case wire::EventKind::didCommit:
      events_->didCommit();
      return;
    case wire::EventKind::didFinish:
      events_->didFinish();
      return;
    case wire::EventKind::didFail: {
      WebPageError error;
      // The sentence is chosen here: the process never puts words in front of the student.
      error.domain = knownPageErrorDomain(event.domain);
      error.code = event.code;
      error.description = pageErrorText(error.domain, event.code);
      error.cancelled = event.cancelled;
      events_->didFail(error, event.provisional);
      return;
    }
    case wire::EventKind::contentProcessTerminated:
      events_->contentProcessTerminated();
      return;
  }
}

void RemoteWebPage::terminated() {
  if (events_) events_->contentProcessTerminated();
}

void RemoteWebPage::failedToStart() {
  if (!events_) return;
  WebPageError error;
  error.domain = "InternalErrorDomain";
  error.code = kFailed;
  error.description = pageErrorText(error.domain, error.code);
  events_->didFail(error, true);
}

}  // namespace qv
