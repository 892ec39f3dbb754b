#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/Formats.h"
#include "outbox/OfflineStore.h"
#include "outbox/Shutdown.h"
#include "outbox/ShutdownServices.h"
#include "session/SessionTestSupport.h"
#include "support/FakeExamWindow.h"

namespace qv::test {

// An outbox in `folder` sealed with a key of `keyByte` bytes.
inline std::shared_ptr<OfflineStore> makeOfflineStore(const std::filesystem::path& folder,
                                                      std::uint8_t keyByte, LoggerUtil* logger,
                                                      std::shared_ptr<Token> token) {
  OfflineStore::Dependencies deps;
  deps.folder = [folder] { return std::optional<std::filesystem::path>(folder); };
  deps.makeKey = [keyByte] {
    SealingKey key;
    key.fill(keyByte);
    return key;
  };
  deps.logger = logger;
  deps.token = std::move(token);
  deps.window = std::make_shared<FakeExamWindow>();
  return std::make_shared<OfflineStore>(std::move(deps));
}

// A session world with an outbox on its own storage folder.
struct OutboxSessionWorld : SessionWorld {
  std::filesystem::path folder = home.data() / "Quorvantis";
  std::shared_ptr<OfflineStore> store;

  OutboxSessionWorld() : store(makeOfflineStore(folder, 9, logger.get(), token)) {}

  // `n` monitoring requests of this session, each with its own body.
  void storeRequests(int n, const std::string& tag = "r") {
    for (int i = 0; i < n; ++i) {
      URLRequest request;
      request.url = "https://backend.example/mac/api/addProcess";
      request.method = "POST";
      request.body = R"({"Token":")" + std::string(kSessionToken) + R"(","TimeStamp":")" + formatUpload(t0) +
                     R"(","Data":")" + tag + std::to_string(i) + R"("})";
      ASSERT_TRUE(store->save(request));
    }
  }
};

class FakeInputDrain final : public InputCountDrain {
 public:
  explicit FakeInputDrain(InputCounts counts) : counts_(counts) {}
  InputCounts drain() override {
    ++drains;
    auto out = counts_;
    counts_ = InputCounts{};
    return out;
  }
  std::atomic<int> drains{0};

 private:
  InputCounts counts_;
};

class FakeRemover final : public InstallationRemover {
 public:
  void removeInstallation() override { ++removals; }
  std::atomic<int> removals{0};
};

class FakeTerminator final : public AppTerminator {
 public:
  void terminate() override {
    onMainQueue = mainQueue()->isCurrent();
    ++terminations;
  }
  std::atomic<int> terminations{0};
  std::atomic<bool> onMainQueue{false};
};

// A session world with a shutdown on fakes: what it drains, removes and terminates, and how often it
// stopped the sensors. The test adds its own services and makes the shutdown.
struct ShutdownWorldBase : OutboxSessionWorld {
  std::shared_ptr<FakeInputDrain> input = std::make_shared<FakeInputDrain>(InputCounts{});
  std::shared_ptr<FakeRemover> remover = std::make_shared<FakeRemover>();
  std::shared_ptr<FakeTerminator> terminator = std::make_shared<FakeTerminator>();
  std::atomic<int> stops{0};
  std::shared_ptr<Shutdown> shutdown;

  ShutdownWorldBase() { logger->setUploadEnabled(true); }
  virtual ~ShutdownWorldBase() = default;

  // Makes the shutdown; begin() calls it when no shutdown is made yet.
  virtual void make() { makeShutdown(commonServices()); }

  // The services every shutdown here has: the fakes above, the outbox, the folder, the log.
  ShutdownServices commonServices() {
    ShutdownServices services;
    services.store = store;
    services.input = input;
    services.remover = remover;
    services.terminator = terminator;
    services.storageFolder = [f = folder] { return std::optional<std::filesystem::path>(f); };
    services.defaults = home.defaults();
    services.logger = logger.get();
    services.center = &center;
    return services;
  }
  // `stopSensors` none: the stop is counted in `stops`.
  void makeShutdown(ShutdownServices services, std::function<void()> stopSensors = {}) {
    if (!stopSensors) stopSensors = [this] { ++stops; };
    shutdown = Shutdown::make(deps(), std::move(stopSensors), std::move(services));
  }

  void begin(ShutdownReason reason) {
    if (!shutdown) make();
    mainQueue()->async([this, reason] { shutdown->begin(reason); });
    rt->runUntilIdle();
  }

  bool terminated() const { return terminator->terminations.load() > 0; }

  // The calls sent so far, by the last part of their path ("saveSessionLog", "signOut" ...).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& request : transport->requests()) {
      const auto path = request.path().value_or("");
      out.push_back(path.substr(path.rfind('/') + 1));
    }
    return out;
  }

  // The log's lines holding one of `keys`, from the key on (without times and levels), in order.
  std::vector<std::string> linesFrom(std::initializer_list<const char*> keys) {
    std::vector<std::string> out;
    for (const auto& line : logLines()) {
      for (const char* key : keys) {
        if (line.find(key) != std::string::npos) out.push_back(line.substr(line.find(key)));
      }
    }
    return out;
  }
};

}  // namespace qv::test
