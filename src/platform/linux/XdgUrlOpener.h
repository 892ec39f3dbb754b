#pragma once

#include <string>

#include "platform/UrlOpener.h"

namespace qv::platform::xdg {

// Opens addresses with `xdg-open`. System Settings panes of the other platform ("x-apple.systempreferences:")
// have no counterpart here and are refused.
class XdgUrlOpener final : public UrlOpener {
 public:
  // `program` is looked up on PATH unless it holds a slash.
  explicit XdgUrlOpener(std::string program = "xdg-open");

  bool open(const std::string& url) override;

 private:
  std::string program_;
};

}  // namespace qv::platform::xdg
