#pragma once

#include <optional>
#include <string>

#include "core/api/URLRequest.h"

namespace qv {

// A failed load as the web engine reports it.
struct WebPageError {
  std::string domain;       // the engine's error domain, for the log
  int code = 0;             // the engine's error code, for the log
  std::string description;  // shown to the student
  bool cancelled = false;   // the load was abandoned, as when a new navigation replaces a running one
};

// What the web engine reports about one page, in the order it happens. Main queue.
class WebPageEvents {
 public:
  virtual ~WebPageEvents() = default;
  // A navigation is about to be decided; it is always allowed. `target` is none without an address.
  virtual void decidePolicy(const std::optional<std::string>& target) = 0;
  // A navigation has committed: the page's current address is now its target.
  virtual void didCommit() = 0;
  virtual void didFinish() = 0;
  // `provisional`: the load failed before it committed.
  virtual void didFail(const WebPageError& error, bool provisional) = 0;
  // The renderer of the page has ended.
  virtual void contentProcessTerminated() = 0;
};

// One web page of the login window, implemented on the web engine. Main queue.
class WebPage {
 public:
  virtual ~WebPage() = default;
  // Starts loading `request`; its header fields go only to the request's own origin (scheme, host and
  // port), never along a redirect to another one.
  virtual void load(const URLRequest& request) = 0;
  // The address of the committed page, none before the first commit.
  virtual std::optional<std::string> currentUrl() const = 0;
  // Where the events go; null to stop them. Not owned.
  virtual void setEvents(WebPageEvents* events) = 0;
};

}  // namespace qv
