#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/LogContextLatch.h"
#include "runtime/SerialQueue.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

class LogContextLatchTest : public ::testing::Test {
 protected:
  LogContextLatchTest() {
    logger_->setUploadEnabled(true);
    logger_->getAndResetChunk();
  }

  LogContextId openBlock(const std::string& label, const std::string& line) {
    const LogContextId id = logger_->start(label, "🔧");
    logger_->write(line, LogLevel::info, 1, id);
    return id;
  }
  std::string block(const LogContextId& id, const std::string& label, const std::string& lines) {
    return "\n08:13:20:000 🔧 " + label + " @" + id.uuidString().substr(0, 8) + " done in 0ms" + lines + "\n";
  }
  std::string written() { return logger_->getAndResetChunk(); }

  test::ScopedVirtualRuntime runtime_{Date(800000000.0)};
  test::TempHome home_{"qv-latch"};
  test::PrivateLog logger_{home_.data() / "Quorvantis"};
};

TEST_F(LogContextLatchTest, ReleaseWithoutRetainClosesTheBlock) {
  const LogContextId id = openBlock("Run", "ran");
  LogContextLatch latch(id, *logger_);
  EXPECT_EQ(latch.ctx(), id);
  EXPECT_TRUE(latch.release());
  EXPECT_EQ(written(), block(id, "Run", "\n08:13:20:000\t🟢 ran"));
}

TEST_F(LogContextLatchTest, TwoRetainsCloseOnlyOnTheThirdReleaseAndOnlyOnce) {
  const LogContextId id = openBlock("Run", "ran");
  LogContextLatch latch(id, *logger_);
  latch.retain();
  latch.retain();
  EXPECT_FALSE(latch.release());
  logger_->write("upload one done", LogLevel::info, 1, id);
  EXPECT_FALSE(latch.release());
  EXPECT_EQ(written(), "") << "the block stays open while an upload is in flight";
  logger_->write("upload two done", LogLevel::warning, 1, id);
  EXPECT_TRUE(latch.release());
  // The caller of the other convention closes the block too: that close finds nothing open.
  logger_->end(id);
  EXPECT_FALSE(latch.release()) << "below zero nothing closes again";
  EXPECT_EQ(written(), block(id, "Run",
                             "\n08:13:20:000\t🟢 ran"
                             "\n08:13:20:000\t🟢 upload one done"
                             "\n08:13:20:000\t🔴 upload two done"));
}

// A run whose upload's completion opens a nested block of its own (as a retry would): each latch
// closes its own block, in the order the counts reach zero.
TEST_F(LogContextLatchTest, NestedLatchesCloseTheirOwnBlocks) {
  const LogContextId outer = openBlock("Outer", "outer ran");
  auto outerLatch = std::make_shared<LogContextLatch>(outer, *logger_);
  outerLatch->retain();  // the upload

  const LogContextId inner = openBlock("Inner", "inner ran");
  auto innerLatch = std::make_shared<LogContextLatch>(inner, *logger_);
  innerLatch->retain();
  EXPECT_FALSE(outerLatch->release());  // the outer run itself is done, its upload is not
  EXPECT_FALSE(innerLatch->release());
  logger_->write("inner upload ok", LogLevel::info, 1, inner);
  EXPECT_TRUE(innerLatch->release());
  logger_->write("outer upload ok", LogLevel::info, 1, outer);
  EXPECT_TRUE(outerLatch->release());

  EXPECT_EQ(written(),
            block(inner, "Inner", "\n08:13:20:000\t🟢 inner ran\n08:13:20:000\t🟢 inner upload ok") +
                block(outer, "Outer", "\n08:13:20:000\t🟢 outer ran\n08:13:20:000\t🟢 outer upload ok"));
}

// Uploads complete on many queues at once: exactly one release closes the block, and every line that
// was written before its release is in it.
TEST_F(LogContextLatchTest, ConcurrentReleasesCloseExactlyOnce) {
  constexpr int kUploads = 16;
  const LogContextId id = openBlock("Busy", "ran");
  auto latch = std::make_shared<LogContextLatch>(id, *logger_);
  std::atomic<int> closes{0};
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int i = 0; i < kUploads; ++i) latch->retain();
  for (int i = 0; i < kUploads; ++i) {
    queues.push_back(SerialQueue::make("completion" + std::to_string(i)));
    queues.back()->async([this, latch, id, i, &closes] {
      logger_->write("upload " + std::to_string(i), LogLevel::info, 1, id);
      if (latch->release()) ++closes;
    });
  }
  if (latch->release()) ++closes;
  runtime_->runUntilIdle();
  queues.clear();
  EXPECT_EQ(closes.load(), 1);
  const std::string text = written();
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_NE(text.find("\t🟢 upload " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  EXPECT_EQ(text.find("\n\n", 1), std::string::npos) << "one block, no stray plain entries:\n" << text;
}

}  // namespace
}  // namespace qv
