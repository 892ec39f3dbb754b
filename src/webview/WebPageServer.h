#pragma once

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>

#include "login/WebPageWire.h"
#include "runtime/UniqueFd.h"

class QSocketNotifier;

namespace qv {

class QtWebPage;

// The login pages' process: serves the client's calls for its pages from one socket and sends their
// events back. Each page's view is a frameless window where the client places it, kept above the client's
// window. The process ends (the application quits) when the client closes the socket or breaks the
// framing. GUI thread.
class WebPageServer final : public QObject {
 public:
  explicit WebPageServer(UniqueFd socket);
  ~WebPageServer() override;

  // Announces the process to the client; false when the socket is gone already.
  bool start();

 private:
  class Page;

  void readable();
  void handle(const wire::Call& call);
  void send(const wire::Event& event);
  void end();

  UniqueFd socket_;
  QSocketNotifier* notifier_ = nullptr;
  wire::FrameReader reader_;
  std::map<wire::PageId, std::unique_ptr<Page>> pages_;
  bool ended_ = false;
};

}  // namespace qv
