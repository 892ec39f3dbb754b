#pragma once

#include <string>
#include <string_view>

// The HTML pages the stand-in serves besides the backend's JSON: the web client's pages, the identity
// provider's pages and the generic pages for the web engine's tests. Every value that comes from a
// request is escaped before it lands in a page.
namespace qv::standin::pages {

// The test host names; all of them resolve to 127.0.0.1 without touching the machine.
inline constexpr std::string_view kApiHost = "api.quorvantis.localhost";
inline constexpr std::string_view kWebClientHost = "app.quorvantis.localhost";
inline constexpr std::string_view kWebSiteHost = "www.quorvantis.localhost";
inline constexpr std::string_view kIdpHost = "idp.unilogin.localhost";
inline constexpr std::string_view kInterstitialHost = "security-check.unilogin.localhost";

std::string htmlEscape(std::string_view text);
// Percent-encodes everything but the unreserved characters (so a space is "%20", never "+").
std::string urlEncode(std::string_view text);
// A whole HTML document; `body` and `script` are inserted as they are.
std::string document(std::string_view title, std::string_view body, std::string_view script = {});

// The web client's pages.
std::string index();
// With `confirmAfterMs` > 0 the page presses its own confirm button that long after it loaded.
std::string message(std::string_view icon, std::string_view text, const std::string* confirm,
                    int confirmAfterMs = 0);
// With `autoSubmitMs` > 0 the form fills in `user` and `pass` and submits itself that long after it loaded.
std::string manualLogin(std::string_view user = {}, std::string_view pass = {}, int autoSubmitMs = 0);
std::string callback();
std::string notFound(std::string_view path);

// The identity provider's login form; it posts to "/login" on its own host. With `autoSubmitMs` > 0 the
// page fills in the demo student and submits itself that long after it loaded.
std::string idpLoginForm(std::string_view clientId, std::string_view redirectUri, std::string_view state,
                         int autoSubmitMs = 0);

// The demo student that a self-submitting login form signs in as.
inline constexpr std::string_view kDemoUser = "demo.elev";
// A page that finishes loading and then, `delayMs` later, leads the browser to `next`.
std::string forwardAfter(std::string_view title, std::string_view next, int delayMs);
// A short body for a redirect answer.
std::string redirectBody(std::string_view location);

// Generic pages for the engine's tests.
std::string plain();
std::string fragment();
// Two links the web engine cannot show itself: #customLink (an unknown scheme) and #mailLink (mailto:),
// each a band 200 pixels high, one under the other from the top of the page.
std::string links();
std::string lateInput(int delayMs);

}  // namespace qv::standin::pages
