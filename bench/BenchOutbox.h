#pragma once

// The real outbox in a benchmark's private home, with a fixed key, `token` as the session token and a
// window that admits every time.
#include <filesystem>
#include <memory>
#include <optional>

#include "core/Token.h"
#include "outbox/OfflineStore.h"
#include "support/FakeExamWindow.h"
#include "support/TestHome.h"

namespace qv::bench {

inline std::shared_ptr<OfflineStore> privateOutbox(const test::TempHome& home, test::PrivateLog& log,
                                                   std::shared_ptr<Token> token) {
  OfflineStore::Dependencies deps;
  deps.folder = [folder = home.data() / "Quorvantis"] {
    return std::optional<std::filesystem::path>(folder);
  };
  deps.makeKey = [] { return SealingKey{}; };
  deps.logger = log.get();
  deps.token = std::move(token);
  deps.window = std::make_shared<test::FakeExamWindow>();
  return std::make_shared<OfflineStore>(std::move(deps));
}

}  // namespace qv::bench
