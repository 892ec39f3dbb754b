#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qv::platform {

// Opens an address with the desktop's default handler (browser, file manager, settings).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts opening `url` and returns at once, without waiting for the handler. False when the address
  // cannot be opened on this platform or no handler could be started.
  virtual bool open(const std::string& url) = 0;
};

namespace detail {

// Used until the application installs the real opener: opens nothing.
class NoUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string&) override { return false; }
};

struct UrlOpenerSlot {
  std::mutex mutex;
  std::shared_ptr<UrlOpener> opener = std::make_shared<NoUrlOpener>();
};

inline UrlOpenerSlot& urlOpenerSlot() {
  static UrlOpenerSlot slot;
  return slot;
}

}  // namespace detail

// The process's opener. The application installs the platform's opener at start-up; tests install fakes.
inline std::shared_ptr<UrlOpener> urlOpener() {
  auto& slot = detail::urlOpenerSlot();
  std::lock_guard lock(slot.mutex);
  return slot.opener;
}

// Installs `opener` (null restores the one that opens nothing); returns the previous opener.
inline std::shared_ptr<UrlOpener> setUrlOpener(std::shared_ptr<UrlOpener> opener) {
  auto& slot = detail::urlOpenerSlot();
  std::lock_guard lock(slot.mutex);
  if (!opener) opener = std::make_shared<detail::NoUrlOpener>();
  return std::exchange(slot.opener, std::move(opener));
}

}  // namespace qv::platform
