#pragma once

#include <memory>
#include <string>

#include "login/LoginBackend.h"
#include "login/WebFlow.h"

namespace qv {

// Signs the student in with the user name and password typed into the web site's manual-login page.
// The page submits by leading the web view to an address on a web client host whose path contains
// "manlogin" and whose query holds "user" and "pass"; the handler takes both from there and signs in.
// It never asks for the wait page and never shows `loading`. Main queue only; a running sign-in keeps
// the handler alive until the answer has arrived.
class ManualLoginHandler final : public WebFlowHandler,
                                 public std::enable_shared_from_this<ManualLoginHandler> {
  struct Key {};

 public:
  static std::shared_ptr<ManualLoginHandler> make(LoginDependencies dependencies);
  ManualLoginHandler(Key, LoginDependencies dependencies);

  void reset() override;
  void webViewDidNavigateTo(const std::string& url) override;

  // The web site's manual-login page, always fetched anew.
  static URLRequest loginRequest(const Settings& settings);

 private:
  void signIn(std::string user, std::string password);
  void signInEnded(WebFlowState outcome);

  // All on the main queue.
  LoginBackend backend_;
  bool signInRunning_ = false;
  bool signedIn_ = false;  // an answer was accepted; the token is set
};

}  // namespace qv
