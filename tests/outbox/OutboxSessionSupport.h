#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/Formats.h"
#include "outbox/OfflineStore.h"
#include "outbox/ShutdownServices.h"
#include "session/SessionTestSupport.h"
#include "support/FakeExamWindow.h"

namespace qv::test {

// A session world with an outbox on its own storage folder.
struct OutboxSessionWorld : SessionWorld {
  std::filesystem::path folder = home.data() / "Quorvantis";
  std::shared_ptr<OfflineStore> store;

  OutboxSessionWorld() {
    OfflineStore::Dependencies deps;
    deps.folder = [f = folder] { return std::optional<std::filesystem::path>(f); };
    deps.makeKey = [] {
      SealingKey key;
      key.fill(9);
      return key;
    };
    deps.logger = logger.get();
    deps.token = token;
    deps.window = std::make_shared<test::FakeExamWindow>();
    store = std::make_shared<OfflineStore>(std::move(deps));
  }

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

}  // namespace qv::test
