#include <gtest/gtest.h>

#include "login/LoginHandlerTestSupport.h"
#include "login/WebFlow.h"

namespace qv {
namespace {

URLRequest requestForUrl(std::string url) {
  URLRequest request;
  request.url = std::move(url);
  return request;
}

SignInResponse signInAnswerWith(SignInStatus result, std::string token) {
  SignInResponse answer;
  answer.result = result;
  answer.token = std::move(token);
  return answer;
}

TEST(WebFlowStateTest, EqualityFollowsCaseAndPayload) {
  const auto ready = WebFlowState::ready(requestForUrl("https://a.example/x"));
  struct Case {
    const char* name;
    WebFlowState a;
    WebFlowState b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"ready, equal requests", ready, WebFlowState::ready(requestForUrl("https://a.example/x")), true},
      {"ready, other address", ready, WebFlowState::ready(requestForUrl("https://a.example/y")), false},
      {"success compares the result only", WebFlowState::success(signInAnswerWith(SignInStatus::ok, "t1")),
       WebFlowState::success(signInAnswerWith(SignInStatus::ok, "t2")), true},
      {"success, other result", WebFlowState::success(signInAnswerWith(SignInStatus::ok, "t")),
       WebFlowState::success(signInAnswerWith(SignInStatus::okAlreadySignedIn, "t")), false},
      {"failure texts", WebFlowState::failure("a"), WebFlowState::failure("a"), true},
      {"failure, other text", WebFlowState::failure("a"), WebFlowState::failure("b"), false},
      {"loading", WebFlowState::loading(), WebFlowState::loading(), true},
      {"cancelled", WebFlowState::cancelled(), WebFlowState::cancelled(), true},
      {"loading is not cancelled", WebFlowState::loading(), WebFlowState::cancelled(), false},
      {"failure is not ready", WebFlowState::failure("x"), ready, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

class WebFlowHandlerTest : public test::LoginWorld {};

TEST_F(WebFlowHandlerTest, EveryStateChangeIsPublishedAndObserversMayLeaveWhileCalled) {
  onMain([] {
    StaticPageHandler handler;
    EXPECT_EQ(handler.state(), WebFlowState::loading());
    EXPECT_FALSE(handler.showsWaitOverlay());
    int first = 0;
    int second = 0;
    WebFlowHandler::ObserverId secondId = 0;
    handler.addObserver([&] {
      ++first;
      handler.removeObserver(secondId);
    });
    secondId = handler.addObserver([&] { ++second; });
    handler.setState(WebFlowState::failure("x"));
    handler.setState(WebFlowState::failure("x"));
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(*handler.state().failureText(), "x");
  });
}

}  // namespace
}  // namespace qv
