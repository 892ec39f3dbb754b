#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "runtime/Clock.h"
#include "support/FakeTransport.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using test::FakeTransport;

// What one request's completion saw.
struct Seen {
  std::atomic<int> calls{0};
  std::optional<int> status;
  std::optional<int> error;
};

Transport::Completion recordInto(const std::shared_ptr<Seen>& seen) {
  return [seen](TransportResult r) {
    seen->status = r.status;
    if (r.error) seen->error = r.error->code;
    ++seen->calls;
  };
}

URLRequest anyRequest() {
  URLRequest r;
  r.url = "https://backend.example/mac/api/heartBeat";
  return r;
}

class FakeTransportTest : public ::testing::Test {
 protected:
  test::ScopedVirtualRuntime runtime_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(FakeTransportTest, AnAnswerHeldUntilAnUptimeArrivesThenAndOnlyOnce) {
  auto immediate = std::make_shared<Seen>();
  auto held = std::make_shared<Seen>();
  transport_->enqueueAt(uptimeNow() + 10, FakeTransport::answer(503, std::string()));
  transport_->start(anyRequest(), recordInto(held));
  transport_->start(anyRequest(), recordInto(immediate));  // nothing queued: the default answer
  runtime_->advance(9.9);
  transport_->drain();
  EXPECT_EQ(immediate->calls, 1);
  EXPECT_EQ(immediate->status, 200);
  EXPECT_EQ(held->calls, 0);
  EXPECT_EQ(transport_->heldCount(), 1u);
  runtime_->advance(0.2);
  transport_->drain();
  EXPECT_EQ(held->calls, 1);
  EXPECT_EQ(held->status, 503);
  EXPECT_EQ(transport_->heldCount(), 0u);
  transport_->cancelAll();
  transport_->drain();
  EXPECT_EQ(held->calls, 1);
}

TEST_F(FakeTransportTest, UnansweredRequestsCompleteAsCancelledExactlyOnce) {
  struct Case {
    const char* name;
    bool timed;         // held until a time that never comes in the test, else never answered
    bool byDestroying;  // the fake goes, else cancelAll()
  };
  const std::vector<Case> cases = {
      {"never answered, cancelled", false, false},
      {"never answered, fake destroyed", false, true},
      {"held until later, cancelled", true, false},
      {"held until later, fake destroyed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>();
    if (c.timed) {
      transport->enqueueAt(uptimeNow() + 60, FakeTransport::answer(200, std::string("{}")));
    } else {
      transport->enqueueUnanswered();
    }
    auto seen = std::make_shared<Seen>();
    transport->start(anyRequest(), recordInto(seen));
    runtime_->advance(30);
    auto queue = transport->callbackQueue();
    queue->sync([] {});
    EXPECT_EQ(seen->calls, 0);
    if (c.byDestroying) {
      transport.reset();
    } else {
      transport->cancelAll();
    }
    queue->sync([] {});
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->error, URLError::cancelled);
    runtime_->advance(60);  // past the held answer's time
    queue->sync([] {});
    EXPECT_EQ(seen->calls, 1);
  }
}

}  // namespace
}  // namespace qv
