#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/Token.h"
#include "login/LoginBackend.h"
#include "login/WebFlow.h"
#include "support/FakeTransport.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv::test {

inline constexpr const char* kWebClientHost = "app.quorvantis.localhost";
inline constexpr const char* kWebSiteHost = "www.quorvantis.localhost";
inline constexpr const char* kBackendBaseUrl = "https://api.quorvantis.localhost:8443";
inline constexpr const char* kSessionToken = "0f5c2a7e-1b3d-4c6e-9a8b-7d6e5f4a3b2c";
inline constexpr const char* kTokenBefore = "token-before";

// A sign-in answer as the backend writes it.
inline std::string signInAnswer(int result, const std::string& token, bool withExam,
                                const std::string& message = "") {
  nlohmann::json answer = {{"Result", result}, {"Message", message}, {"Token", token}};
  if (withExam) {
    answer["Exam"] = {{"Id", 7}, {"TimeBegin", "2024-01-15T10:00:00Z"}, {"TimeEnd", "2024-01-15T12:00:00Z"}};
  }
  return answer.dump();
}

inline TransportResult ok(const std::string& body) {
  return FakeTransport::answer(200, body);
}

struct LoggedLine {
  LogLevel level;
  std::string text;
  friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};
inline std::ostream& operator<<(std::ostream& out, const LoggedLine& line) {
  return out << static_cast<int>(line.level) << " " << line.text;
}
inline LoggedLine info(std::string text) {
  return {LogLevel::info, std::move(text)};
}
inline LoggedLine warning(std::string text) {
  return {LogLevel::warning, std::move(text)};
}
inline LoggedLine debug(std::string text) {
  return {LogLevel::debug, std::move(text)};
}

// The login's surroundings: virtual time with its main queue, settings with the test hosts, a private
// home and log.
class LoginWorld : public ::testing::Test {
 protected:
  template <class F>
  auto onMain(F f) {
    return runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }
  // Lets every answer already due reach the handler.
  void settle() { rt_->runUntilIdle(); }
  double now() { return rt_->clock().uptime(); }

  static std::shared_ptr<const Settings> loginSettings() {
    Settings settings = Settings::testDefaults();
    settings.backendBaseUrl = kBackendBaseUrl;
    settings.webClientHost = kWebClientHost;
    settings.webSiteHost = kWebSiteHost;
    return makeSettings(std::move(settings));
  }

  const std::shared_ptr<const Settings> settings_ = loginSettings();
  ScopedVirtualRuntime rt_;
  TempHome home_{"qv-login"};
  PrivateLog log_{home_.root() / "log"};
};

// A login handler's surroundings besides: a scripted backend, a private session token, and every line the
// handler writes (debug lines too).
class LoginHandlerWorld : public LoginWorld {
 protected:
  LoginHandlerWorld() { token_->setValue(kTokenBefore); }

  LoginDependencies dependencies() {
    return LoginDependencies{settings_, transport_, log_.get(), token_,
                             [this](LogLevel level, const std::string& text) {
                               std::lock_guard lock(linesMutex_);
                               lines_.push_back({level, text});
                             }};
  }

  std::vector<LoggedLine> lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }
  // The lines written since `mark` (a count of lines()).
  std::vector<LoggedLine> linesSince(std::size_t mark) {
    auto all = lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  // The lines since `mark` that reach the log (debug lines are dropped there).
  std::vector<LoggedLine> loggedSince(std::size_t mark) {
    std::vector<LoggedLine> out;
    for (auto& line : linesSince(mark)) {
      if (line.level != LogLevel::debug) out.push_back(line);
    }
    return out;
  }
  std::size_t mark() { return lines().size(); }

  nlohmann::json body(std::size_t index) {
    const auto requests = transport_->requests();
    if (index >= requests.size() || !requests[index].body) return nullptr;
    return nlohmann::json::parse(requests[index].body->str());
  }
  std::string path(std::size_t index) {
    const auto requests = transport_->requests();
    return index < requests.size() ? requests[index].path().value_or("") : "";
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<Token> token_ = std::make_shared<Token>();

 private:
  std::mutex linesMutex_;
  std::vector<LoggedLine> lines_;  // guarded by linesMutex_
};

// One handler of type `Handler`, made and driven on the main queue as the web view would.
template <class Handler>
class HandlerWorld : public LoginHandlerWorld {
 protected:
  ~HandlerWorld() override { release(); }

  void create() {
    release();
    this->onMain([&] { handler_ = Handler::make(this->dependencies()); });
  }
  // Ends whatever is still waiting for the backend, then lets the handler go.
  void release() {
    transport_->cancelAll();
    settle();
    this->onMain([&] { handler_.reset(); });
  }
  // A fresh handler on a fresh backend, the session token as before any sign-in: one row of a table.
  void restart() {
    release();  // ends what the last row left waiting on its backend
    transport_ = std::make_shared<FakeTransport>();
    token_->setValue(kTokenBefore);
    create();
  }
  // The kinds of state the handler publishes from now on.
  std::shared_ptr<std::vector<WebFlowState::Case>> watch() {
    auto kinds = std::make_shared<std::vector<WebFlowState::Case>>();
    this->onMain(
        [&] { handler_->addObserver([kinds, h = handler_.get()] { kinds->push_back(h->state().kind()); }); });
    return kinds;
  }
  // The sign-in ended in `failure` (none: success); only a success takes the session token.
  void expectOutcome(const WebFlowState& end, const std::optional<std::string>& failure) {
    if (failure) {
      ASSERT_EQ(end.kind(), WebFlowState::Case::failure);
      EXPECT_EQ(*end.failureText(), *failure);
      EXPECT_EQ(token_->value(), kTokenBefore);  // a refusal leaves the session token alone
    } else {
      ASSERT_EQ(end.kind(), WebFlowState::Case::success);
      EXPECT_EQ(token_->value(), kSessionToken);
    }
  }
  // After a run that saw `successLine`: no secret stands in the log or in any line the handler wrote.
  void expectNoSecretWritten(const std::string& successLine, const std::vector<std::string>& secrets) {
    const std::string logged = log_.text();
    ASSERT_NE(logged.find(successLine), std::string::npos);
    for (const auto& secret : secrets) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(logged.find(secret), std::string::npos);
      for (const auto& line : lines()) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }
  void willNavigate(const std::string& url) {
    this->onMain([&] { handler_->webViewWillNavigateTo(url); });
  }
  void navigate(const std::string& url) {
    this->onMain([&] { handler_->webViewDidNavigateTo(url); });
  }
  void finishLoading(const std::string& url) {
    this->onMain([&] { handler_->webViewDidFinishLoading(url); });
  }
  void reset() {
    this->onMain([&] { handler_->reset(); });
  }
  WebFlowState state() {
    return this->onMain([&] { return handler_->state(); });
  }
  bool overlay() {
    return this->onMain([&] { return handler_->showsWaitOverlay(); });
  }

  std::shared_ptr<Handler> handler_;
};

}  // namespace qv::test
