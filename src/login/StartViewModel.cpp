#include "login/StartViewModel.h"

#include <utility>
#include <vector>

#include "core/WebAddresses.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

std::shared_ptr<StartViewModel> StartViewModel::make(Flows flows,
                                                     std::function<void(const SignInResponse&)> onLogin) {
  QV_CHECK(flows.uniLogin && flows.manualLogin, "the start view needs both login flows");
  QV_CHECK(flows.settings != nullptr, "the start view needs the settings");
  auto model = std::make_shared<StartViewModel>(Key{}, std::move(flows), std::move(onLogin));
  model->start();
  return model;
}

StartViewModel::StartViewModel(Key, Flows flows, std::function<void(const SignInResponse&)> onLogin)
    : flows_(std::move(flows)), onLogin_(std::move(onLogin)) {}

StartViewModel::~StartViewModel() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  flows_.uniLogin->removeObserver(uniObserver_);
  flows_.manualLogin->removeObserver(manualObserver_);
}

void StartViewModel::start() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  auto changed = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refresh();
  };
  uniObserver_ = flows_.uniLogin->addObserver(changed);
  manualObserver_ = flows_.manualLogin->addObserver(changed);
  refresh();
}

const std::shared_ptr<WebFlowHandler>& StartViewModel::chosen() const {
  return loginState_ == LoginState::ManualLogin ? flows_.manualLogin : flows_.uniLogin;
}

LoginState StartViewModel::loginState() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return loginState_;
}

std::string StartViewModel::switchLabel() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return std::string(loginState_ == LoginState::UNILogin ? kSwitchToManual : kSwitchToUniLogin);
}

void StartViewModel::switchMethod() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  // Keeps this model alive should an observer drop its last owner.
  const auto self = shared_from_this();
  loginState_ = loginState_ == LoginState::UNILogin ? LoginState::ManualLogin : LoginState::UNILogin;
  // The resets publish; the page is worked out once both flows are back at their first page.
  switching_ = true;
  flows_.uniLogin->reset();
  flows_.manualLogin->reset();
  switching_ = false;
  refresh();
}

std::string StartViewModel::helpLink() const {
  return web::oldVersions(*flows_.settings);
}

URLRequest StartViewModel::waitPageRequest() const {
  return messagePageRequest(MessageType::loading, std::string(kWaitText));
}

URLRequest StartViewModel::messagePageRequest(MessageType type, std::string text) const {
  URLRequest request;
  request.url = web::messageURL(*flows_.settings, type, std::move(text));
  request.cachePolicy = URLRequest::CachePolicy::useProtocolCachePolicy;
  request.timeout = 60;
  return request;
}

LoginPage StartViewModel::page() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const std::shared_ptr<WebFlowHandler>& handler = chosen();
  const WebFlowState& state = handler->state();
  LoginPage page;
  page.id = pageId_;
  page.kind = state.kind();
  page.handler = handler;
  switch (state.kind()) {
    case WebFlowState::Case::ready:
      page.request = *state.request();
      page.showsWaitPage = handler->showsWaitOverlay();
      break;
    case WebFlowState::Case::loading:
      page.request = messagePageRequest(MessageType::loading, std::string(kLoadingText));
      break;
    case WebFlowState::Case::success:
      page.request = messagePageRequest(MessageType::success, std::string(kSuccessText));
      break;
    case WebFlowState::Case::failure:
      page.request = messagePageRequest(MessageType::error, *state.failureText());
      break;
    case WebFlowState::Case::cancelled:
      break;
  }
  return page;
}

void StartViewModel::refresh() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (switching_) return;
  const WebFlowState& state = chosen()->state();
  if (shownFlow_ != loginState_ || shownCase_ != state.kind()) {
    ++pageId_;
    shownFlow_ = loginState_;
    shownCase_ = state.kind();
    if (const SignInResponse* answer = state.answer()) handOver(*answer);
  }
  notify();
}

void StartViewModel::handOver(const SignInResponse& answer) {
  // Not cancelled and independent of this model: the answer is handed over even when the state, the
  // method or the view has changed meanwhile. The host's action holds its owner weakly.
  if (!onLogin_) return;
  mainQueue()->asyncAfter(kHandOverDelay, [onLogin = onLogin_, answer] { onLogin(answer); });
}

StartViewModel::ObserverId StartViewModel::addObserver(std::function<void()> observer) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return observers_.add(std::move(observer));
}

void StartViewModel::removeObserver(ObserverId id) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  observers_.remove(id);
}

void StartViewModel::notify() {
  observers_.notify();
}

}  // namespace qv
