// standin-backend: a local exam backend over HTTPS on 127.0.0.1.
//
//   standin-backend --cert server.pem --key server.key [--port N] [--tls11-only]
//
// Prints "listening <port>" on standard output once it accepts connections (port 0 lets the system
// choose). Control endpoints, all JSON:
//   GET    /_control/journal   every request so far: seq, method, path, target (with the query), headers
//                               (a repeated header as the list of its values), body; "sentBytes" for
//                               streamed bodies
//   DELETE /_control/journal   empties the journal
//   GET    /_control/state     the exam data the answers are built from
//   POST   /_control/state     a JSON merge patch onto that data
//   POST   /_control/script    {"path", "count", "status", "delayMs", "action", "body", "headers", "pieces",
//                               "bytes"} for the next `count` calls of `path` (any letter case); actions:
//                               "drop" (close before the body), "empty", "garbage" (not JSON), "trickle"
//                               (the answer in `pieces` pieces, default 8, delayMs apart), "large" (a body
//                               of `bytes` bytes), "endless" (a chunked body until the client stops, 1 GiB
//                               at most)
//   POST   /_control/reset     default data, empty journal, no scripts
//   POST   /_control/chaos     {"failRate", "seed", "downMs", "paths"}: from now on each call under "/mac/"
//                               whose path after "/mac/" begins with one of `paths` (any letter case; no
//                               `paths`: every call) fails with the share `failRate` (0 to 1), at random
//                               by `seed` as an HTTP 503 or a connection closed before the body; for the
//                               next `downMs` milliseconds every such call fails the second way. Failed
//                               calls are journalled with "fault" ("503", "drop" or "down"). Each POST
//                               replaces the previous one; {} ends the chaos
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "StandinServer.h"

namespace {

qv::standin::StandinServer* gServer = nullptr;

void usage() {
  std::fprintf(stderr, "usage: standin-backend --cert FILE --key FILE [--port N] [--tls11-only]\n");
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
  std::thread([] {
    int received = 0;
    sigwait(&signals, &received);
    gServer->stop();
  }).detach();

  std::printf("listening %d\n", port);
  std::fflush(stdout);
  return server.run() ? 0 : 1;
}
