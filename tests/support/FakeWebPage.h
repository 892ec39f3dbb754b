#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "login/WebPage.h"

namespace qv::test {

// A web page without an engine: records every load, shows whatever address the test sets, and lets the
// test fire the engine's events at whoever took them. Nothing loads by itself. Use it on one queue (the
// main queue, like the real page).
class FakeWebPage final : public WebPage {
 public:
  void load(const URLRequest& request) override { loads_.push_back(request); }
  std::optional<std::string> currentUrl() const override { return currentUrl_; }
  void setEvents(WebPageEvents* events) override { events_ = events; }

  // Every request loaded so far, oldest first.
  const std::vector<URLRequest>& loads() const { return loads_; }
  // Their addresses ("" for a request without one), for short comparisons.
  std::vector<std::string> loadedUrls() const {
    std::vector<std::string> urls;
    for (const auto& request : loads_) urls.push_back(request.url.value_or(""));
    return urls;
  }
  void clearLoads() { loads_.clear(); }

  void setCurrentUrl(std::optional<std::string> url) { currentUrl_ = std::move(url); }
  WebPageEvents* events() const { return events_; }

  // The engine's events; each does nothing while no one takes them.
  void decidePolicy(const std::optional<std::string>& target) {
    if (events_) events_->decidePolicy(target);
  }
  // Commits to `url` (none: a commit without an address) and reports it.
  void commit(std::optional<std::string> url) {
    currentUrl_ = std::move(url);
    if (events_) events_->didCommit();
  }
  void finish() {
    if (events_) events_->didFinish();
  }
  void fail(const WebPageError& error, bool provisional) {
    if (events_) events_->didFail(error, provisional);
  }
  void crash() {
    if (events_) events_->contentProcessTerminated();
  }
  // A whole navigation that succeeds: decided, committed to `url` and finished.
  void navigate(const std::string& url) {
    decidePolicy(url);
    commit(url);
    finish();
  }

 private:
  std::vector<URLRequest> loads_;
  std::optional<std::string> currentUrl_;
  WebPageEvents* events_ = nullptr;  // not owned
};

}  // namespace qv::test
