#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "login/WebFlow.h"

namespace qv::test {

// A login flow whose state and wait overlay the test sets. reset() goes back to `ready` with the first
// request and writes the flow's name to a shared journal, so a test sees the order of resets across
// flows. Main queue, like every handler.
class FakeLoginFlow final : public WebFlowHandler {
 public:
  static URLRequest requestFor(std::string url) {
    URLRequest request;
    request.url = std::move(url);
    return request;
  }

  FakeLoginFlow(std::string name, std::string firstUrl, std::shared_ptr<std::vector<std::string>> journal)
      : WebFlowHandler(WebFlowState::ready(requestFor(firstUrl))),
        name_(std::move(name)),
        firstUrl_(std::move(firstUrl)),
        journal_(std::move(journal)) {}

  void reset() override {
    if (journal_) journal_->push_back(name_);
    overlay_ = false;
    setState(WebFlowState::ready(requestFor(firstUrl_)));
  }

  bool showsWaitOverlay() const override { return overlay_; }
  void setWaitOverlay(bool shown) {
    overlay_ = shown;
    publish();
  }

  const std::vector<std::string>& navigations() const { return navigations_; }
  // Runs after each committed navigation has been recorded, as a real flow reacts to its pages.
  void setOnNavigate(std::function<void(const std::string&)> action) { onNavigate_ = std::move(action); }
  void webViewDidNavigateTo(const std::string& url) override {
    navigations_.push_back(url);
    if (onNavigate_) onNavigate_(url);
  }

 private:
  const std::string name_;
  const std::string firstUrl_;
  const std::shared_ptr<std::vector<std::string>> journal_;
  bool overlay_ = false;
  std::vector<std::string> navigations_;
  std::function<void(const std::string&)> onNavigate_;
};

}  // namespace qv::test
