#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "login/StartViewModel.h"
#include "login/WebPage.h"
#include "platform/UrlOpener.h"

class QPushButton;
class QStackedLayout;

namespace qv {

struct Settings;
class LoggerUtil;
class WebFlowCoordinator;

// One web page of the login window and the widget that shows it.
struct LoginWebPage {
  std::unique_ptr<WebPage> page;
  // Made as a child of the parent given to the factory. The page may delete it when it goes; otherwise
  // the start view deletes it after the page.
  QWidget* widget = nullptr;
};
using LoginWebPageFactory = std::function<LoginWebPage(QWidget* parent)>;

// What a start view is made from: the two login flows and the web engine's pages.
struct StartViewParts {
  std::shared_ptr<WebFlowHandler> uniLogin;
  std::shared_ptr<WebFlowHandler> manualLogin;
  LoginWebPageFactory makePage;
  // Opens the help link; required.
  std::shared_ptr<platform::UrlOpener> opener;
  // Required.
  LoggerUtil* log = nullptr;
  // The web client's hosts; required.
  std::shared_ptr<const Settings> settings;
};

// The content of the login window: the method switch and the help link above the chosen flow's page,
// with the wait page laid over it while the flow asks for it. A new page for each new state of the flow;
// within one state the page follows the flow's request. On the GUI thread, which serves the main queue.
class StartView final : public QWidget {
 public:
  // `onLogin` runs on the main queue, 3 seconds after a success page was shown.
  StartView(StartViewParts parts, std::function<void(const SignInResponse&)> onLogin,
            QWidget* parent = nullptr);
  ~StartView() override;

 private:
  // A page on the screen with the coordinator that drives it.
  struct Shown;

  // The method switch and the help link.
  QWidget* buildFooter();
  void render();
  void renderOnce();
  std::unique_ptr<Shown> present(std::shared_ptr<WebFlowHandler> handler, const URLRequest& request);
  // Takes the page off the screen now and releases it on a later pass: it may be in one of its own events.
  void retire(std::unique_ptr<Shown> shown);
  void releaseRetired();
  void openHelp();

  const LoginWebPageFactory makePage_;
  const std::shared_ptr<platform::UrlOpener> opener_;
  const std::shared_ptr<const Settings> settings_;
  LoggerUtil& log_;
  std::shared_ptr<StartViewModel> model_;
  StartViewModel::ObserverId observer_ = 0;
  QPushButton* switch_ = nullptr;
  QWidget* area_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  std::unique_ptr<Shown> page_;                  // the flow's page; none while the flow shows nothing
  std::unique_ptr<Shown> wait_;                  // the wait page over it, with its own handler
  std::vector<std::unique_ptr<Shown>> retired_;  // off the screen, released on the next pass
  std::uint64_t shownId_ = 0;
  bool rendering_ = false;
  bool renderAgain_ = false;
};

}  // namespace qv
