#include <gtest/gtest.h>

#include <string>

#include "runtime/Result.h"

namespace qv {
namespace {

using R = Result<int, std::string>;

TEST(ResultTest, EachSideReadsBackWhatWasStored) {
  R good = R::success(7);
  R bad = R::failure("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
}

TEST(ResultDeathTest, ReadingTheSideThatIsNotThereStopsWithAMessage) {
  EXPECT_DEATH((void)R::failure("x").value(), "value\\(\\) read from a failure");
  EXPECT_DEATH((void)R::success(1).error(), "error\\(\\) read from a success");
  const R constBad = R::failure("x");
  EXPECT_DEATH((void)constBad.value(), "value\\(\\) read from a failure");
}

}  // namespace
}  // namespace qv
