// What both login handlers do alike once a page hands them what signs in: one sign-in at a time, none
// after a success, and another try after a failure.
#include <gtest/gtest.h>

#include "login/LoginHandlerTestSupport.h"
#include "login/ManualLoginHandler.h"
#include "login/UniLoginHandler.h"

namespace qv {
namespace {

using test::FakeTransport;
using test::signInAnswer;

void enqueueAnswer(FakeTransport& transport, std::optional<double> at, TransportResult answer) {
  if (at) {
    transport.enqueueAt(*at, std::move(answer));
  } else {
    transport.enqueue(std::move(answer));
  }
}

// The user name and password form: one call signs in.
struct ManualSignIn {
  using Handler = ManualLoginHandler;
  static constexpr std::size_t kCalls = 1;
  static constexpr const char* kReceived = "ManualLogin: credentials received on /clientui/manlogin.html";
  static std::string submission(const std::string& password = "p") {
    return "https://www.quorvantis.localhost/clientui/manlogin.html?user=u&pass=" + password;
  }
  // The same form sent again while the first runs.
  static std::string resubmission() { return submission(); }
  // Answers that sign in, the first of them at `at` (none: at once).
  static void answerSuccess(FakeTransport& transport, std::optional<double> at = std::nullopt) {
    enqueueAnswer(transport, at, test::ok(signInAnswer(0, test::kSessionToken, true)));
  }
  static void answerFailure(FakeTransport& transport) {
    transport.enqueue(test::ok(signInAnswer(2, "", false)));
  }
  // The tries of a failed and a good sign-in, and what the good one's sign-in call carries.
  static std::string failedTry() { return submission("wrong"); }
  static std::string retry() { return submission("right"); }
  static constexpr const char* kRetriedField = "Password";
  static constexpr const char* kRetriedValue = "right";
};

// The identity provider's callback: the code is exchanged, then the exchanged token signs in.
struct UniSignIn {
  using Handler = UniLoginHandler;
  static constexpr std::size_t kCalls = 2;
  static constexpr const char* kReceived = "UNILogin: OAuth code received on /clientui/callback";
  static std::string submission() {
    return "https://app.quorvantis.localhost/clientui/callback?code=C&state=S";
  }
  static std::string resubmission() { return submission() + "2"; }
  static void answerSuccess(FakeTransport& transport, std::optional<double> at = std::nullopt) {
    enqueueAnswer(transport, at, test::ok(R"({"UniToken":"U"})"));
    transport.enqueue(test::ok(signInAnswer(0, test::kSessionToken, true)));
  }
  static void answerFailure(FakeTransport& transport) { transport.enqueue(FakeTransport::failure(-1001)); }
  static std::string failedTry() { return submission(); }
  static std::string retry() { return submission(); }
  static constexpr const char* kRetriedField = "Username";
  static constexpr const char* kRetriedValue = "U";
};

template <class Kind>
class SignInHandlerTest : public test::HandlerWorld<typename Kind::Handler> {};

using SignInKinds = ::testing::Types<ManualSignIn, UniSignIn>;
TYPED_TEST_SUITE(SignInHandlerTest, SignInKinds);

TYPED_TEST(SignInHandlerTest, OneSignInAtATime) {
  this->create();
  TypeParam::answerSuccess(*this->transport_, this->now() + 5);
  this->navigate(TypeParam::submission());
  this->navigate(TypeParam::resubmission());  // sent twice while the first runs
  EXPECT_EQ(this->transport_->requestCount(), 1u);
  EXPECT_EQ(this->loggedSince(1), std::vector<test::LoggedLine>{test::info(std::string(TypeParam::kReceived) +
                                                                           " — sign-in under way, ignored")});

  // The student switches method meanwhile: the answer still decides this handler's state.
  this->reset();
  EXPECT_EQ(this->state().kind(), WebFlowState::Case::ready);
  this->rt_->advance(5);
  this->settle();
  EXPECT_EQ(this->transport_->requestCount(), TypeParam::kCalls);
  EXPECT_EQ(this->state().kind(), WebFlowState::Case::success);

  // After the success the same page starts nothing and leaves the state.
  const auto before = this->mark();
  this->navigate(TypeParam::submission());
  this->settle();
  EXPECT_EQ(this->transport_->requestCount(), TypeParam::kCalls);
  EXPECT_EQ(this->state().kind(), WebFlowState::Case::success);
  EXPECT_EQ(this->loggedSince(before),
            std::vector<test::LoggedLine>{
                test::info(std::string(TypeParam::kReceived) + " — already signed in, ignored")});
}

TYPED_TEST(SignInHandlerTest, AFailedSignInMayBeTriedAgain) {
  this->create();
  TypeParam::answerFailure(*this->transport_);
  this->navigate(TypeParam::failedTry());
  this->settle();
  EXPECT_EQ(this->state().kind(), WebFlowState::Case::failure);
  TypeParam::answerSuccess(*this->transport_);
  this->navigate(TypeParam::retry());
  this->settle();
  ASSERT_EQ(this->transport_->requestCount(), 1 + TypeParam::kCalls);
  EXPECT_EQ(this->body(TypeParam::kCalls)[TypeParam::kRetriedField], TypeParam::kRetriedValue);
  EXPECT_EQ(this->state().kind(), WebFlowState::Case::success);
}

}  // namespace
}  // namespace qv
