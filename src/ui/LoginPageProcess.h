#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "login/WebPage.h"
#include "login/WebPageWire.h"
#include "runtime/DelayedTask.h"
#include "runtime/Result.h"
#include "runtime/SerialQueue.h"
#include "runtime/Subprocess.h"
#include "runtime/UniqueFd.h"

class QSocketNotifier;

namespace qv {

class LoggerUtil;

class RemoteWebPage;

// The login window's web pages, kept by a process of their own (the web engine is never loaded into the
// client): started with the first load, fed over one socket, ended when this goes. The process renders
// outside pages, so everything it sends is checked and bounded; a process that dies, breaks the framing
// or stops answering is ended, and each of its pages reports its renderer as terminated (the flow then
// loads it again in a new process). Main queue (the GUI thread).
class LoginPageProcess : public std::enable_shared_from_this<LoginPageProcess> {
 public:
  // A started process: our end of its socket and, when there is one, the process.
  struct Child {
    UniqueFd socket;
    Subprocess process;
  };
  using Launch = std::function<Result<Child, std::string>()>;

  struct Options {
    Launch launch;
    // Where ended processes are collected off the GUI thread; whoever makes it drains it before main
    // returns.
    std::shared_ptr<SerialQueue> reaper;
    LoggerUtil* log = nullptr;  // required
    double startSeconds = 30;   // until the process says it is ready
    double pingSeconds = 5;     // between checks that it still answers
    double answerSeconds = 15;  // the longest a check may go unanswered
  };

  // The pages' executable beside this process's own, started with the socket on its standard input.
  static Launch launchBesideThisExecutable(std::string name);

  static std::shared_ptr<LoginPageProcess> make(Options options);
  ~LoginPageProcess();
  LoginPageProcess(const LoginPageProcess&) = delete;
  LoginPageProcess& operator=(const LoginPageProcess&) = delete;

  // A new page shown in a widget made as a child of `parent`.
  std::unique_ptr<RemoteWebPage> makePage(QWidget* parent);

  // Whether a process runs now.
  bool running() const { return child_ != nullptr; }

 private:
  friend class RemoteWebPage;
  struct Key {};

 public:
  LoginPageProcess(Key, Options options);

 private:
  struct Running;

  void load(RemoteWebPage& page, const URLRequest& request);
  void place(RemoteWebPage& page);
  void close(RemoteWebPage& page);
  bool ensureRunning();
  void open(RemoteWebPage& page);
  void send(const wire::Call& call);
  void flush();
  void readable();
  void received(const wire::Event& event);
  void check();
  // Lets go of a process: its socket closed, collected on the reaper, which ends it when it does not leave
  // (`kill`: at once).
  void release(std::unique_ptr<Running> ended, bool kill);
  // Ends the process; `reportTerminated`: its loaded pages report their renderer as terminated.
  void lose(const std::string& why, bool reportTerminated);

  const Options options_;
  wire::PageId nextPage_ = 1;
  std::map<wire::PageId, RemoteWebPage*> pages_;
  std::unique_ptr<Running> child_;  // none while no process runs
};

// One login page in the pages' process, shown over a widget of the client's.
class RemoteWebPage final : public WebPage {
 public:
  RemoteWebPage(std::shared_ptr<LoginPageProcess> process, wire::PageId id, QWidget* parent);
  ~RemoteWebPage() override;

  QWidget* widget() const { return area_.data(); }

  void load(const URLRequest& request) override;
  std::optional<std::string> currentUrl() const override { return currentUrl_; }
  void setEvents(WebPageEvents* events) override { events_ = events; }

 private:
  friend class LoginPageProcess;
  class Area;

  void areaChanged();
  void deliver(const wire::PageEvent& event);
  void terminated();
  void failedToStart();

  const std::shared_ptr<LoginPageProcess> process_;
  const wire::PageId id_;
  QPointer<QWidget> area_;
  WebPageEvents* events_ = nullptr;
  std::optional<std::string> currentUrl_;
  bool opened_ = false;  // in the running process
  bool loaded_ = false;  // asked to load since it was opened there
  wire::Place placed_;   // as the process was last told
};

}  // namespace qv
