#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/HTTPClient.h"
#include "outbox/OutboxTestSupport.h"
#include "support/FakeTransport.h"

namespace qv {
namespace {

using test::FakeTransport;
using test::kSessionToken;
using test::sensorBody;

// The store installed as the process's outbox takes over the sensor-data path's switches and saves.
class OutboxSensorDataPathTest : public test::OutboxFixture {
 protected:
  OutboxSensorDataPathTest() { OutboxSink::install(store_); }
  ~OutboxSensorDataPathTest() override { OutboxSink::install(nullptr); }

  void send(const URLRequest& request) {
    HTTPClient client(nullptr, transport_, token_, log_.get());
    (void)client.sendSensorData(request, std::nullopt);
    transport_->drain();
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(OutboxSensorDataPathTest, UndeliveredDataLandsInTheStoreAndReplaysUnderItsCanonicalName) {
  const std::string disabledBody = sensorBody(kSessionToken, Date(kStart), "while uploads are off");
  store_->setUploadDisabled(true);
  send(test::liveRequest("addadapter", disabledBody));
  EXPECT_EQ(transport_->requestCount(), 0u);

  const std::string failedBody = sensorBody(kSessionToken, Date(kStart), "after a 503");
  store_->setUploadDisabled(false);
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  send(test::liveRequest("addClipboard", failedBody));
  EXPECT_EQ(transport_->requestCount(), 1u);

  const std::string refusedBody = sensorBody(kSessionToken, Date(kStart + 7200), "outside");
  store_->setWindowCheck([](Date d) { return d < Date(kStart + 3600); });
  send(test::liveRequest("addProcess", refusedBody));
  EXPECT_EQ(transport_->requestCount(), 1u);

  const auto batch = store_->loadBatch(25, {});
  ASSERT_EQ(batch.size(), 2u);
  std::set<std::pair<std::string, std::string>> stored;
  for (const auto& package : batch) stored.emplace(package.endpoint, package.body);
  EXPECT_EQ(stored, (std::set<std::pair<std::string, std::string>>{{"AddAdapter", disabledBody},
                                                                   {"AddClipboard", failedBody}}));
}

}  // namespace
}  // namespace qv
