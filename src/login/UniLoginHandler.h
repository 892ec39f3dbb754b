#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/UNITokenResponse.h"
#include "login/LoginBackend.h"
#include "login/WebFlow.h"

namespace qv {

// The address rules of the identity login's redirect.
namespace UNILoginRedirect {

// The product's own domain: its subdomains may receive the authorisation code.
inline constexpr std::string_view kProductDomain = "quorvantis.dk";

// The address named by the first "redirect_uri" item (name in any letter case) of `address`, when it is
// an http or https address with a host; none otherwise.
std::optional<std::string> redirectURI(std::string_view address);
// Same scheme, host and path, letter case aside, one trailing ".html" and any trailing "/" ignored; port,
// user, query and fragment do not count. An address without scheme or host matches nothing.
bool matches(std::string_view address, std::string_view redirectURI);
// Whether a redirect to `host` may be trusted with the code: one of the configured hosts (web client,
// web site, backend of `settings`) or a subdomain of the product's domain, letter case aside.
bool isOwnHost(const Settings& settings, std::string_view host);

}  // namespace UNILoginRedirect

// Signs the student in through the identity provider: shows the backend's login start, follows the
// provider's pages, recognises the callback with the authorisation code, exchanges it for a token and
// signs in with that. A wait page covers the web view until the first real login page has loaded, 15
// seconds at most. Main queue only; whatever it schedules holds it weakly, except a running sign-in,
// which keeps it alive until the answer has arrived.
class UniLoginHandler final : public WebFlowHandler, public std::enable_shared_from_this<UniLoginHandler> {
  struct Key {};

 public:
  static constexpr double kWaitOverlaySeconds = 15;

  // On the main queue only: starts the wait page's first 15 seconds.
  static std::shared_ptr<UniLoginHandler> make(LoginDependencies dependencies);
  UniLoginHandler(Key, LoginDependencies dependencies);

  void reset() override;
  void webViewDidNavigateTo(const std::string& url) override;
  void webViewWillNavigateTo(const std::string& url) override;
  void webViewDidFinishLoading(const std::string& url) override;
  bool showsWaitOverlay() const override { return showsWaitOverlay_; }

  // The redirect address the login named, once seen; never forgotten, also not by reset().
  const std::optional<std::string>& redirectURI() const { return redirectURI_; }

  // A GET of the backend's login start, always fetched anew.
  static URLRequest startRequest(const Settings& settings);

 private:
  void showWaitOverlay();
  void waitOverlayTimedOut(int generation);
  bool isCallbackCandidate(const std::string& url) const;
  void signIn(std::string code, std::string sessionState, std::string uniState);
  void tokenExchanged(Result<UNITokenResponse, ClientError> outcome);
  void signInEnded(WebFlowState outcome);

  // All on the main queue.
  LoginBackend backend_;
  bool showsWaitOverlay_ = true;
  int overlayGeneration_ = 0;
  std::optional<std::string> redirectURI_;
  bool signInRunning_ = false;  // a code is being exchanged or signed in with
  bool signedIn_ = false;       // an answer was accepted; the token is set
};

}  // namespace qv
