#pragma once

#include <string>

namespace qv::platform {

// Opens an address with the desktop's default handler (browser, file manager, settings).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts opening `url` and returns at once, without waiting for the handler. False when the address
  // cannot be opened on this platform or no handler could be started.
  virtual bool open(const std::string& url) = 0;
};

}  // namespace qv::platform
