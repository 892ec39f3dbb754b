#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/WireEnums.h"
#include "core/api/SignInResponse.h"
#include "core/api/URLRequest.h"
#include "login/WebFlow.h"
#include "runtime/ObserverList.h"

namespace qv {

struct Settings;

// The sign-in method the start view shows.
enum class LoginState { UNILogin, ManualLogin };

// What the login area shows for the chosen flow's state.
struct LoginPage {
  // A new id means a new page: the view discards the page it shows and makes a fresh one. Under the same
  // id the page stays and follows `request` (a change between two states of the same case).
  std::uint64_t id = 0;
  WebFlowState::Case kind = WebFlowState::Case::cancelled;
  // Drives the page: the chosen flow, also on its message pages.
  std::shared_ptr<WebFlowHandler> handler;
  // None: nothing is shown.
  std::optional<URLRequest> request;
  // The wait page lies over the web view.
  bool showsWaitPage = false;
};

// The start view without a display: the method switch, the help link and the page for the chosen flow's
// state. Hands a sign-in over 3 seconds after its success page is shown. Main queue only.
class StartViewModel : public std::enable_shared_from_this<StartViewModel> {
 public:
  using ObserverId = ObserverList<>::Id;

  struct Flows {
    std::shared_ptr<WebFlowHandler> uniLogin;
    std::shared_ptr<WebFlowHandler> manualLogin;
    // The web site of the help link and the message pages.
    std::shared_ptr<const Settings> settings;
  };

  static constexpr std::string_view kSwitchToManual = "Benyt manuelt login i stedet";
  static constexpr std::string_view kSwitchToUniLogin = "Benyt UNILogin i stedet";
  static constexpr std::string_view kHelpLinkText = "Har du problemer med login, klik her";
  static constexpr std::string_view kWaitText = "Vent venligst";
  static constexpr std::string_view kLoadingText = "Logger dig ind...";
  static constexpr std::string_view kSuccessText = "Du er nu logget ind og kan begynde!";
  static constexpr double kHandOverDelay = 3.0;

  // Both flows and the settings must be given. `onLogin` runs on the main queue with the answer of a sign-in.
  static std::shared_ptr<StartViewModel> make(Flows flows,
                                              std::function<void(const SignInResponse&)> onLogin);
  ~StartViewModel();
  StartViewModel(const StartViewModel&) = delete;
  StartViewModel& operator=(const StartViewModel&) = delete;

  LoginState loginState() const;
  // The method switch's label: names the other method.
  std::string switchLabel() const;
  // Shows the other method and sends both flows back to their first page, UNILogin first.
  void switchMethod();
  // Where the help link leads.
  std::string helpLink() const;

  // The page for the chosen flow's current state.
  LoginPage page() const;

  // The wait page: the loading message "Vent venligst".
  URLRequest waitPageRequest() const;
  // A message page of the web site, with the protocol's cache policy and a 60-second time-out.
  URLRequest messagePageRequest(MessageType type, std::string text) const;

  // `observer` runs after each change of what the view shows (label, page, wait page). It may add or
  // remove observers.
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

 private:
  struct Key {};

 public:
  StartViewModel(Key, Flows flows, std::function<void(const SignInResponse&)> onLogin);

 private:
  const std::shared_ptr<WebFlowHandler>& chosen() const;
  void start();
  // Takes in the chosen flow's state; a new page for a new flow or a new case.
  void refresh();
  void handOver(const SignInResponse& answer);
  void notify();

  // All main queue.
  const Flows flows_;
  const std::function<void(const SignInResponse&)> onLogin_;
  LoginState loginState_ = LoginState::UNILogin;
  WebFlowHandler::ObserverId uniObserver_ = 0;
  WebFlowHandler::ObserverId manualObserver_ = 0;
  bool switching_ = false;  // both flows are being reset: one refresh after both
  std::uint64_t pageId_ = 0;
  std::optional<LoginState> shownFlow_;          // the flow of the page shown
  std::optional<WebFlowState::Case> shownCase_;  // the case of the page shown
  ObserverList<> observers_;
};

}  // namespace qv
