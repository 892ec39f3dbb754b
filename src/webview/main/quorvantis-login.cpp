// The login pages' process: Qt WebEngine for the client's login window, started by the client with a
// socket on its standard input, ending when the client lets go of it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <csignal>

#include "runtime/UniqueFd.h"
#include "webview/WebPageServer.h"

int main(int argc, char** argv) {
  // The client's end is what keeps this process: it must not outlive the client.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Quorvantis"));
  QApplication::setQuitOnLastWindowClosed(false);
  int status = 0;
  {
    qv::WebPageServer server(qv::UniqueFd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)));
    // Nothing started from here (the engine's own processes) inherits the socket.
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (none >= 0) {
      ::dup2(none, STDIN_FILENO);
      ::close(none);
    }
    if (!server.start()) return 1;
    status = QApplication::exec();
  }
  return status;
}
