#include "support/FakeClipboard.h"

#include <utility>

namespace qv::test {

void FakeClipboard::copy(Content content) {
  {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    ++count_;
  }
  watch_.tell();
}

void FakeClipboard::touch() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  watch_.tell();
}

std::int64_t FakeClipboard::changeCount() {
  std::lock_guard lock(mutex_);
  ++looks_;
  return count_;
}

void FakeClipboard::watch(std::shared_ptr<SerialQueue> queue, std::function<void()> changed) {
  watch_.set(std::move(queue), std::move(changed));
}

void FakeClipboard::unwatch() {
  watch_.reset();
}

int FakeClipboard::countLooks() const {
  std::lock_guard lock(mutex_);
  return looks_;
}

bool FakeClipboard::watched() const {
  return watch_.active();
}

platform::ClipboardData FakeClipboard::read(platform::ClipboardType type, std::size_t maxBytes) {
  std::lock_guard lock(mutex_);
  reads_.push_back({type, maxBytes});
  const auto it = content_.find(type);
  if (it == content_.end()) return platform::ClipboardData::absent();
  if (it->second.size() > maxBytes) return platform::ClipboardData::tooLarge(it->second.size(), maxBytes + 1);
  return platform::ClipboardData::of(it->second);
}

std::vector<FakeClipboard::Read> FakeClipboard::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void FakeClipboard::clearReads() {
  std::lock_guard lock(mutex_);
  reads_.clear();
}

platform::ClipboardFactory FakeClipboard::factory() {
  return [self = shared_from_this()] { return self; };
}

}  // namespace qv::test
