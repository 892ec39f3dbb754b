#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clipboard.h"
#include "support/FakeWatch.h"

namespace qv::test {

// A clipboard that the test fills. Each copy() moves the change count by 1, replaces the content and
// tells a watcher; a read answers the bytes of its type, too large (with the content's size) above the
// caller's limit, or absent. Every read is recorded with its limit, every look at the count is counted.
// Any thread.
class FakeClipboard final : public platform::Clipboard, public std::enable_shared_from_this<FakeClipboard> {
 public:
  using Content = std::map<platform::ClipboardType, std::string>;

  void copy(Content content);
  // Changes the count without new content (an owner that offers the same again).
  void touch();

  std::int64_t changeCount() override;
  platform::ClipboardData read(platform::ClipboardType type, std::size_t maxBytes) override;
  void watch(std::shared_ptr<SerialQueue> queue, std::function<void()> changed) override;
  void unwatch() override;

  // Looks at the count so far.
  int countLooks() const;
  bool watched() const;

  struct Read {
    platform::ClipboardType type;
    std::size_t maxBytes;
  };
  std::vector<Read> reads() const;
  void clearReads();

  // A factory that hands out this fake.
  platform::ClipboardFactory factory();

 private:
  FakeWatch watch_;
  mutable std::mutex mutex_;  // guards the members below
  std::int64_t count_ = 0;
  Content content_;
  std::vector<Read> reads_;
  int looks_ = 0;
};

}  // namespace qv::test
