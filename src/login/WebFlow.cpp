#include "login/WebFlow.h"

#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

WebFlowState WebFlowState::ready(URLRequest request) {
  return WebFlowState(std::in_place_index<0>, std::move(request));
}
WebFlowState WebFlowState::success(SignInResponse answer) {
  return WebFlowState(std::in_place_index<1>, std::move(answer));
}
WebFlowState WebFlowState::failure(std::string text) {
  return WebFlowState(std::in_place_index<2>, Failure{std::move(text)});
}
WebFlowState WebFlowState::loading() {
  return WebFlowState(std::in_place_index<3>);
}
WebFlowState WebFlowState::cancelled() {
  return WebFlowState(std::in_place_index<4>);
}

WebFlowState::Case WebFlowState::kind() const {
  return static_cast<Case>(value_.index());
}
const URLRequest* WebFlowState::request() const {
  return std::get_if<0>(&value_);
}
const SignInResponse* WebFlowState::answer() const {
  return std::get_if<1>(&value_);
}
const std::string* WebFlowState::failureText() const {
  const Failure* failure = std::get_if<2>(&value_);
  return failure ? &failure->text : nullptr;
}

bool operator==(const WebFlowState& a, const WebFlowState& b) {
  return a.value_ == b.value_;
}

WebFlowHandler::WebFlowHandler(WebFlowState initial) : state_(std::move(initial)) {}

void WebFlowHandler::setState(WebFlowState state) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  state_ = std::move(state);
  publish();
}

WebFlowHandler::ObserverId WebFlowHandler::addObserver(std::function<void()> observer) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return observers_.add(std::move(observer));
}

void WebFlowHandler::removeObserver(ObserverId id) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  observers_.remove(id);
}

void WebFlowHandler::publish() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  observers_.notify();
}

}  // namespace qv
