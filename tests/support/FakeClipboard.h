#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clipboard.h"

namespace qv::test {

// A clipboard that the test fills. Each copy() moves the change count by 1 and replaces the content;
// a read answers the bytes of its type, too large (with the content's size) above the caller's limit,
// or absent. Every read is recorded with its limit. Any thread.
class FakeClipboard final : public platform::Clipboard, public std::enable_shared_from_this<FakeClipboard> {
 public:
  using Content = std::map<platform::ClipboardType, std::string>;

  void copy(Content content);
  // Changes the count without new content (an owner that offers the same again).
  void touch();

  std::int64_t changeCount() override;
  platform::ClipboardData read(platform::ClipboardType type, std::size_t maxBytes) override;

  struct Read {
    platform::ClipboardType type;
    std::size_t maxBytes;
  };
  std::vector<Read> reads() const;
  void clearReads();

  // A factory that hands out this fake.
  platform::ClipboardFactory factory();

 private:
  mutable std::mutex mutex_;  // guards the three below
  std::int64_t count_ = 0;
  Content content_;
  std::vector<Read> reads_;
};

}  // namespace qv::test
