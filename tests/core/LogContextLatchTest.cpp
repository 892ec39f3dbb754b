#include <gtest/gtest.h>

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

TEST_F(LogContextLatchTest, TheOnlyHoldClosesTheBlockWhenItEnds) {
  const LogContextId id = openBlock("Run", "ran");
  {
    LogContextLatch::Hold hold = LogContextLatch::open(id, *logger_);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->ctx(), id);
    EXPECT_FALSE(LogContextLatch::Hold().acquire()) << "an empty hold hands out nothing";
    EXPECT_EQ(written(), "");
  }
  EXPECT_EQ(written(), block(id, "Run", "\n08:13:20:000\t🟢 ran"));
}

TEST_F(LogContextLatchTest, TwoFurtherHoldsCloseOnlyWhenTheLastEndsAndOnlyOnce) {
  const LogContextId id = openBlock("Run", "ran");
  LogContextLatch::Hold run = LogContextLatch::open(id, *logger_);
  LogContextLatch::Hold one = run.acquire();
  LogContextLatch::Hold two = run.acquire();
  run.reset();
  logger_->write("upload one done", LogLevel::info, 1, id);
  LogContextLatch::Hold moved = std::move(one);  // a move hands the hold on, it ends nothing
  one.reset();
  EXPECT_EQ(written(), "") << "the block stays open while an upload is in flight";
  moved = std::move(one);  // taking over nothing ends what `moved` held
  EXPECT_FALSE(moved);
  EXPECT_EQ(written(), "") << "one upload is still in flight";
  logger_->write("upload two done", LogLevel::warning, 1, id);
  two.reset();
  // The caller of the other convention closes the block too: that close finds nothing open.
  logger_->end(id);
  two.reset();
  run.reset();
  EXPECT_EQ(written(), block(id, "Run",
                             "\n08:13:20:000\t🟢 ran"
                             "\n08:13:20:000\t🟢 upload one done"
                             "\n08:13:20:000\t🔴 upload two done"));
}

// A run whose upload's completion opens a nested block of its own (as a retry would): each latch
// closes its own block, in the order their last holds end.
TEST_F(LogContextLatchTest, NestedLatchesCloseTheirOwnBlocks) {
  const LogContextId outer = openBlock("Outer", "outer ran");
  LogContextLatch::Hold outerRun = LogContextLatch::open(outer, *logger_);
  LogContextLatch::Hold outerUpload = outerRun.acquire();

  const LogContextId inner = openBlock("Inner", "inner ran");
  LogContextLatch::Hold innerRun = LogContextLatch::open(inner, *logger_);
  LogContextLatch::Hold innerUpload = innerRun.acquire();
  outerRun.reset();  // the outer run itself is done, its upload is not
  innerRun.reset();
  logger_->write("inner upload ok", LogLevel::info, 1, inner);
  innerUpload.reset();
  logger_->write("outer upload ok", LogLevel::info, 1, outer);
  outerUpload.reset();

  EXPECT_EQ(written(),
            block(inner, "Inner", "\n08:13:20:000\t🟢 inner ran\n08:13:20:000\t🟢 inner upload ok") +
                block(outer, "Outer", "\n08:13:20:000\t🟢 outer ran\n08:13:20:000\t🟢 outer upload ok"));
}

// Uploads complete on many queues at once: exactly one of them closes the block, and every line that
// was written before its hold ended is in it.
TEST_F(LogContextLatchTest, ConcurrentlyEndingHoldsCloseExactlyOnce) {
  constexpr int kUploads = 16;
  const LogContextId id = openBlock("Busy", "ran");
  LogContextLatch::Hold run = LogContextLatch::open(id, *logger_);
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int i = 0; i < kUploads; ++i) {
    queues.push_back(SerialQueue::make("completion" + std::to_string(i)));
    auto upload = std::make_shared<LogContextLatch::Hold>(run.acquire());
    queues.back()->async([this, upload, id, i] {
      logger_->write("upload " + std::to_string(i), LogLevel::info, 1, id);
      upload->reset();
    });
  }
  run.reset();
  runtime_->runUntilIdle();
  queues.clear();
  const std::string text = written();
  const std::string header = "Busy @" + id.uuidString().substr(0, 8);
  const std::size_t first = text.find(header);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(header, first + 1), std::string::npos) << "closed once:\n" << text;
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_NE(text.find("\t🟢 upload " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  EXPECT_EQ(text.find("\n\n", 1), std::string::npos) << "one block, no stray plain entries:\n" << text;
}

}  // namespace
}  // namespace qv
