// standin-backend: a local exam backend over HTTPS on 127.0.0.1.
//
//   standin-backend --cert server.pem --key server.key [--port N] [--tls11-only] [--readout]
//
// With --readout it prints one line per request as it comes (time, method, site, path, status, body
// sizes, and the fields of a JSON body, form or query: long texts such as pictures by their size; never
// a password, token, code or Authorization value), and on SIGTERM or SIGINT a summary per endpoint.
// Prints "listening <port>" on standard output once it accepts connections (port 0 lets the system
// choose). The one port serves several hosts, told apart by the Host header (the port in it is kept in
// the addresses the stand-in hands out):
//   app.quorvantis.localhost, www.quorvantis.localhost   the web client's pages: /, /index.html,
//       /clientui/, /clientui/index.html, /clientui/message.html (shows "icon" and "text"; with "confirm"
//       a button #confirm of that label leading to /clientui/index.html), /clientui/manlogin.html
//       (#user, #pass, #loginButton; submits as manlogin.html?user=..&pass=.. with encodeURIComponent),
//       /clientui/callback and /clientui/callback.html
//   idp.unilogin.localhost   the identity provider: GET /authorize (needs redirect_uri and state; a form
//       #idpForm posting to /login with #username, #password, #idpSubmit), POST /login (302 to the
//       registered redirect_uri with code, state and session_state), GET /ndbd/verify?next=<provider
//       address> (a page that forwards there interstitialMs after load)
//   security-check.unilogin.localhost   GET /ndbd/check?next=<provider address>: a page that forwards
//       to the provider's /ndbd/verify interstitialMs after load
//   any other host (api.quorvantis.localhost, 127.0.0.1)   the backend under /mac/
// On every host, pages for a web engine's tests: /_test/plain, /_test/redirect?hops=N (N 302 hops, each
// to the next of several hosts, then the plain page; N at most 10), /_test/slow?ms=N (the plain page
// after N ms, at most 60000), /_test/fragment (#fragmentLink to #part2, goFragment(name) in JS),
// /_test/late-input?ms=N (adds <input id="lateInput"> N ms after load), /_test/links (#customLink to a
// scheme of its own and #mailLink to mailto:, each a band 200 px high); anything else under /_test/ is
// a 404 with an HTML body.
// Control endpoints, all JSON:
//   GET    /_control/journal   every request so far: seq, method, host (lower case, without port), site
//                               ("backend", "webClient", "identityProvider", "interstitial"), path,
//                               target (with the query), hasAuthorization, headers (a repeated header
//                               as the list of its values), body; "sentBytes" for streamed bodies
//   DELETE /_control/journal   empties the journal
//   GET    /_control/state     the exam data the answers are built from
//   POST   /_control/state     a JSON merge patch onto that data
//   POST   /_control/script    {"path", "count", "status", "delayMs", "action", "body", "headers", "pieces",
//                               "bytes"} for the next `count` calls of `path` (any letter case); actions:
//                               "drop" (close before the body), "empty", "garbage" (not JSON), "trickle"
//                               (the answer in `pieces` pieces, default 8, delayMs apart), "large" (a body
//                               of `bytes` bytes), "endless" (a chunked body until the client stops, 1 GiB
//                               at most), "hold" (marked "held" in the journal, the call waits for the
//                               next POST /_control/release, at most delayMs or else 300 s, then is
//                               answered as scripted); a count of 0 takes back the path's scripts
//   POST   /_control/release   lets every held call go on
//   GET    /_control/login     {"scenario", "starts", "refusedStarts", "codesIssued", "exchanges",
//                               "exchangesOfIssuedCodes", "signIns", "lastSessionToken" (of the
//                               last sign-in answer)}
//   POST   /_control/login     a JSON merge patch onto the login scenario, which also turns the login
//                               flow on: {"signIn": "default" | "accept" | "reject", "rejectMessage",
//                               "interstitial", "interstitialMs" (at most 10000), "slowIdpSeconds" (at
//                               most 60), "clientId", "redirectUri"}; a field of the wrong type or an
//                               unknown sign-in answer gives 400 and changes nothing.
//                               With the flow on, GET /mac/api/oidc/login answers 302 to the provider
//                               (through the security check when "interstitial"), the provider's first
//                               page holds back its end for slowIdpSeconds, and the token exchange
//                               accepts each issued code once, with its state, giving "uni-<code>".
//                               "signIn": "accept" gives result 0, a fresh UUID token and the exam;
//                               "reject" result 2 with rejectMessage; "default" the old answer
//                               "autoSubmitMs" (at most 60000; 0 off): the provider's form fills in the demo
//                               student and submits itself that long after it loaded;
//                               "manualAutoSubmitMs" (0 off) with "manualUser" and "manualPass": the
//                               manual login page fills those in and submits itself that long after it
//                               loaded; "confirmAfterMs" (0 off): a message page with a confirm button
//                               presses it that long after it loaded;
//                               "examStartsAfterSeconds" (-1 off) and "examSeconds": a successful sign-in
//                               places the exam from now + examStartsAfterSeconds, examSeconds long;
//                               "credential" ("user:password"; "" off): the login start answers 401
//                               (counted in "refusedStarts") unless it carries that Basic authorization
//   GET    /_control/summary   per endpoint ("<site> <path>"): {"count", "bytesIn", "bytesOut"}
//   GET    /_control/summary-text   the same as readable lines, with a total
//   POST   /_control/reset     default data, empty journal, no scripts, the login flow off, no summary,
//                               every held call let go
//   POST   /_control/chaos     {"failRate", "seed", "downMs", "paths"}: from now on each call under "/mac/"
//                               whose path after "/mac/" begins with one of `paths` (any letter case; no
//                               `paths`: every call) fails with the share `failRate` (0 to 1), at random
//                               by `seed` as an HTTP 503 or a connection closed before the body; for the
//                               next `downMs` milliseconds every such call fails the second way. Failed
//                               calls are journalled with "fault" ("503", "drop" or "down"). Each POST
//                               replaces the previous one; {} ends the chaos
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "StandinServer.h"

// Debian's cpp-httplib is a compiled library, built without TSan: the sanitizer sees its worker threads
// reading buffers the listener allocated but not the hand-over between them. In a TSan build of the tests
// such a false report would stop the stand-in in the middle of a test.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}

namespace {

qv::standin::StandinServer* gServer = nullptr;

void usage() {
  std::fprintf(stderr,
               "usage: standin-backend --cert FILE --key FILE [--port N] [--tls11-only] [--readout]\n");
}

}  // namespace

int main(int argc, char** argv) {
  qv::standin::StandinServer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--cert" && hasValue) {
      options.certFile = argv[++i];
    } else if (arg == "--key" && hasValue) {
      options.keyFile = argv[++i];
    } else if (arg == "--port" && hasValue) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--tls11-only") {
      options.tls11Only = true;
    } else if (arg == "--readout") {
      options.readout = true;
    } else {
      usage();
      return 2;
    }
  }
  if (options.certFile.empty() || options.keyFile.empty()) {
    usage();
    return 2;
  }

  qv::standin::StandinServer server(options);
  if (!server.isValid()) {
    std::fprintf(stderr, "standin-backend: cannot load the certificate or key\n");
    return 1;
  }
  const int port = server.bind();
  if (port <= 0) {
    std::fprintf(stderr, "standin-backend: cannot listen on 127.0.0.1\n");
    return 1;
  }
  gServer = &server;
  // A signal only wakes a helper thread, which stops the server outside the handler.
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread stopper([] {
    int received = 0;
    sigwait(&signals, &received);
    gServer->stop();
  });

  std::printf("listening %d\n", port);
  std::fflush(stdout);
  const bool served = server.run();
  // The stopper may still be inside stop(): wake it if no signal came, and wait for it before the
  // server goes away.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (options.readout) {
    std::fputs(server.summaryText().c_str(), stdout);
    std::fflush(stdout);
  }
  return served ? 0 : 1;
}
