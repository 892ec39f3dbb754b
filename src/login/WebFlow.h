#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/api/SignInResponse.h"
#include "core/api/URLRequest.h"
#include "runtime/ObserverList.h"

namespace qv {

// The state of one login flow, which the login window turns into pages. An outcome is a state, never an
// exception.
class WebFlowState {
 public:
  enum class Case { ready, success, failure, loading, cancelled };

  // Show this page in the web view and let the handler follow the navigation.
  static WebFlowState ready(URLRequest request);
  // The sign-in answer was accepted.
  static WebFlowState success(SignInResponse answer);
  // The sign-in or a page load failed; the text is shown to the student.
  static WebFlowState failure(std::string text);
  // A sign-in is running.
  static WebFlowState loading();
  // No page.
  static WebFlowState cancelled();

  Case kind() const;
  // The payload of the matching case; null for any other case.
  const URLRequest* request() const;
  const SignInResponse* answer() const;
  const std::string* failureText() const;

  // Same case and equal payload; two answers are equal when their results are.
  friend bool operator==(const WebFlowState& a, const WebFlowState& b);

 private:
  struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Failure {
    std::string text;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  using Value = std::variant<URLRequest, SignInResponse, Failure, Loading, Cancelled>;
  // Built in place: moving a whole variant trips a false uninitialised-use warning in GCC 12 under ASan.
  template <std::size_t I, class... Args>
  explicit WebFlowState(std::in_place_index_t<I> index, Args&&... args)
      : value_(index, std::forward<Args>(args)...) {}
  Value value_;
};

// What every login flow implements. The web view's coordinator hands it the navigation events; the login
// window observes it and redraws after each published change. Main queue only; handlers are held in
// shared_ptr, and whatever they schedule holds them weakly.
class WebFlowHandler {
 public:
  using ObserverId = ObserverList<>::Id;

  explicit WebFlowHandler(WebFlowState initial);
  virtual ~WebFlowHandler() = default;
  WebFlowHandler(const WebFlowHandler&) = delete;
  WebFlowHandler& operator=(const WebFlowHandler&) = delete;

  const WebFlowState& state() const { return state_; }
  // Publishes, also when the new state equals the old one.
  void setState(WebFlowState state);

  // Returns the flow to its first page; the login window calls it when the student switches method.
  virtual void reset() {}

  // A navigation has committed to `url`.
  virtual void webViewDidNavigateTo(const std::string& url) { (void)url; }
  // A navigation to `url` is about to be decided.
  virtual void webViewWillNavigateTo(const std::string& url) { (void)url; }
  // The page at `url` has finished loading.
  virtual void webViewDidFinishLoading(const std::string& url) { (void)url; }
  // While true the login window lays the wait page over the web view.
  virtual bool showsWaitOverlay() const { return false; }

  // `observer` runs on the main queue after each published change (state or wait overlay). It may add or
  // remove observers, and may drop the last owner of the handler only after returning.
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

 protected:
  // Tells the observers that something they show has changed.
  void publish();

 private:
  WebFlowState state_;
  ObserverList<> observers_;
};

// The handler of a page without logic (the wait page): always loading, every navigation ignored.
class StaticPageHandler final : public WebFlowHandler {
 public:
  StaticPageHandler() : WebFlowHandler(WebFlowState::loading()) {}
};

}  // namespace qv
