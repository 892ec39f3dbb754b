#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/Formats.h"
#include "core/Token.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxFileFormat.h"
#include "support/FakeExamWindow.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv::test {

inline constexpr double kDay = 86400;

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline constexpr const char* kOtherToken = "11111111-2222-3333-4444-555555555555";

inline SealingKey testKey(std::uint8_t fill = 7) {
  SealingKey key;
  key.fill(fill);
  return key;
}

// A monitoring body as the sensors write it.
inline std::string sensorBody(const std::string& token, Date stamp, const std::string& extra = "x") {
  return R"({"Token":")" + token + R"(","TimeStamp":")" + formatUpload(stamp) + R"(","Data":")" + extra +
         R"("})";
}

inline URLRequest liveRequest(const std::string& path, std::optional<std::string> body) {
  URLRequest request;
  request.url = "https://backend.example/mac/api/" + path;
  request.method = "POST";
  request.body = std::move(body);
  return request;
}

// A store on a private storage folder, its own log and token, on virtual time.
class OutboxFixture : public ::testing::Test {
 protected:
  static constexpr double kStart = 800000000.0;

  OutboxFixture() { token_->setValue(kSessionToken); }
  ~OutboxFixture() override { store_.reset(); }

  std::filesystem::path folder() const { return home_.data() / "Quorvantis"; }

  std::shared_ptr<OfflineStore> makeStore(std::shared_ptr<OutboxFileWriter> writer = nullptr,
                                          SealingKey key = testKey(),
                                          std::size_t maxPendingBytes = OfflineStore::kMaxPendingBytes) {
    OfflineStore::Dependencies deps;
    deps.maxPendingBytes = maxPendingBytes;
    deps.folder = [folder = folder()] { return std::optional<std::filesystem::path>(folder); };
    deps.makeKey = [key] { return key; };
    deps.writer = std::move(writer);
    deps.logger = log_.get();
    deps.token = token_;
    deps.window = window_;
    return std::make_shared<OfflineStore>(std::move(deps));
  }

  std::vector<std::filesystem::path> outboxFiles() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), error)) {
      if (entry.path().extension() == ".qvoff") files.push_back(entry.path());
    }
    return files;
  }

  std::filesystem::path fileFor(const std::string& endpoint, const std::string& body) const {
    return folder() / OfflineStore::fileName(endpoint, body);
  }

  std::string logText() { return log_.text(); }

  ScopedVirtualRuntime runtime_{Date(kStart)};
  TempHome home_{"qv-outbox"};
  PrivateLog log_{home_.root() / "log"};
  std::shared_ptr<Token> token_ = std::make_shared<Token>();
  std::shared_ptr<FakeExamWindow> window_ = std::make_shared<FakeExamWindow>();
  std::shared_ptr<OfflineStore> store_ = makeStore();
};

}  // namespace qv::test
