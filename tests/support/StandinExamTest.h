#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/MasterClock.h"
#include "core/Token.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/SerialQueue.h"
#include "session/ExamContext.h"
#include "session/LastActivityLedger.h"
#include "session/SensorTally.h"
#include "support/FakeOutboxSink.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"

namespace qv::test {

// A fixture for an exam's parts on the production runtime whose calls reach the stand-in backend over
// HTTPS: wiped defaults, the master clock, the exam context and an HTTP client on libcurl with the
// session token `token`. The test's own members go before these: the log outlives them all.
class StandinExamTest : public ::testing::Test {
 protected:
  StandinExamTest(const std::string& homePrefix, const char* token)
      : home_(homePrefix), token_(makeToken(token)) {}

  // Starts the stand-in and makes the surroundings; skips the test where the stand-in cannot start (the
  // caller checks IsSkipped()). `clockLogs`: the master clock writes to the test's log.
  void startStandin(bool clockLogs = false) {
    std::string why;
    backend_ = StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    defaults_ = home_.suite();
    defaults_->wipe();
    clock_ = std::make_shared<MasterClock>(defaults_, clockLogs ? logger_.get() : nullptr);
    exam_ = std::make_shared<ExamContext>(clock_, defaults_, logger_.get());
    http_ = std::make_shared<HTTPClient>(clock_, CurlTransport::make(curl_, {.caFile = backend_->caFile()}),
                                         token_, logger_.get(), outbox_, makeSettings(backend_->settings()));
  }
  void TearDown() override {
    curl_->shutdown();
    ledger_->flush();
  }

  TempHome home_;
  PrivateLog logger_{home_.root() / "log"};
  std::unique_ptr<StandinBackend> backend_;
  std::shared_ptr<DefaultsSuite> defaults_;
  std::shared_ptr<MasterClock> clock_;
  std::shared_ptr<ExamContext> exam_;
  std::shared_ptr<FakeOutboxSink> outbox_ = std::make_shared<FakeOutboxSink>();
  std::shared_ptr<Token> token_;
  std::shared_ptr<SensorTally> tally_ = std::make_shared<SensorTally>();
  std::shared_ptr<LastActivityLedger> ledger_ =
      LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"), home_.defaults());
  // Shut down before the test's log goes: late answers run their completions, which log, there.
  std::shared_ptr<CurlRuntime> curl_ = CurlRuntime::make();
  std::shared_ptr<HTTPClient> http_;
};

}  // namespace qv::test
