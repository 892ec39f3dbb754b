#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/LoggerUtil.h"
#include "core/api/URLRequest.h"
#include "login/WebFlow.h"
#include "login/WebPage.h"

namespace qv {

struct Settings;

// Drives one web page of the login window: loads what the view asks for, reloads when the flow has come
// back to the web client's start, and hands every navigation event to the flow's handler. One per shown
// page, created before the page's first load. Main queue only.
class WebFlowCoordinator final : public WebPageEvents {
 public:
  // A crashing renderer is reloaded at most this many times within kCrashWindowSeconds; a crash beyond
  // that fails the flow instead of looping.
  static constexpr int kMaxCrashReloads = 3;
  static constexpr double kCrashWindowSeconds = 60;
  static constexpr std::string_view kCrashFailureText =
      "Login-siden kan ikke vises, fordi browserkomponenten er stoppet flere gange. Prøv igen senere.";

  // `page` and `log` outlive the coordinator; the handler is shared with the view. Takes the page's
  // events for its own life. `settings` (required) name the web client's hosts.
  WebFlowCoordinator(std::shared_ptr<WebFlowHandler> handler, WebPage& page, LoggerUtil& log,
                     std::shared_ptr<const Settings> settings);
  ~WebFlowCoordinator() override;
  WebFlowCoordinator(const WebFlowCoordinator&) = delete;
  WebFlowCoordinator& operator=(const WebFlowCoordinator&) = delete;

  // The first load of a new page, with its log line.
  void create(const URLRequest& request);
  // The reload rule, on every redraw: loads `request` when its address differs from the last one this
  // page loaded, or when the flow has come back to the web client's index since.
  void update(const URLRequest& request);

  void decidePolicy(const std::optional<std::string>& target) override;
  void didCommit() override;
  void didFinish() override;
  void didFail(const WebPageError& error, bool provisional) override;
  void contentProcessTerminated() override;

  // The address of the last request this page itself started (not where redirects led).
  const std::optional<std::string>& lastLoadedURL() const { return lastLoadedURL_; }
  bool needsReload() const { return needsReload_; }

 private:
  // Forgets crashes that left the window and records one now; gives how many remain, this one included.
  int recordCrash();

  const std::shared_ptr<WebFlowHandler> handler_;
  WebPage& page_;
  LoggerUtil& log_;
  const std::shared_ptr<const Settings> settings_;
  // Main queue only, like everything here.
  std::optional<std::string> lastLoadedURL_;
  HeaderFields lastLoadedHeaders_;  // of that same request
  bool needsReload_ = false;
  std::deque<double> crashUptimes_;  // oldest first
};

}  // namespace qv
