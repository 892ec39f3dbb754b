#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "permissions/RequirementsCache.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using Requirement = RequirementsCache::Requirement;
using Answer = std::optional<Requirement>;

Requirement requirement(std::int64_t disk) {
  Requirement r;
  r.minimumHarddiskSpace = disk;
  return r;
}

// A backend call that the test answers by hand.
struct ScriptedFetch {
  std::mutex mutex;
  std::vector<RequirementsCache::Answer> pending;  // guarded by mutex
  int calls = 0;                                   // guarded by mutex

  RequirementsCache::Fetch fetch() {
    return [this](RequirementsCache::Answer done) {
      std::lock_guard lock(mutex);
      ++calls;
      pending.push_back(std::move(done));
    };
  }
  void answer(Answer result) {
    std::vector<RequirementsCache::Answer> waiting;
    {
      std::lock_guard lock(mutex);
      waiting.swap(pending);
    }
    for (auto& done : waiting) done(result);
  }
  int callCount() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RequirementsCacheTest : public ::testing::Test {
 protected:
  // Asks the cache; the answer lands in the returned slot.
  std::shared_ptr<std::optional<Answer>> ask() {
    auto slot = std::make_shared<std::optional<Answer>>();
    cache_->current([slot](Answer answer) { *slot = std::move(answer); });
    return slot;
  }

  test::ScopedVirtualRuntime rt_;
  ScriptedFetch backend_;
  std::shared_ptr<RequirementsCache> cache_ = RequirementsCache::make(backend_.fetch());
};

TEST_F(RequirementsCacheTest, CallersDuringAFetchJoinIt) {
  auto starter = ask();
  auto joiner = ask();
  EXPECT_EQ(backend_.callCount(), 1);
  EXPECT_FALSE(starter->has_value());
  backend_.answer(requirement(5));
  ASSERT_TRUE(starter->has_value());
  ASSERT_TRUE(joiner->has_value());
  EXPECT_EQ(**starter, requirement(5));
  EXPECT_EQ(**joiner, requirement(5));
}

TEST_F(RequirementsCacheTest, AFailedFetchGivesTheStarterThePreviousAndTheJoinerNothing) {
  ask();
  backend_.answer(requirement(5));
  rt_->advance(RequirementsCache::kReuseSeconds);
  auto starter = ask();
  auto joiner = ask();
  backend_.answer(std::nullopt);
  EXPECT_EQ(backend_.callCount(), 2);
  EXPECT_EQ(**starter, requirement(5));
  ASSERT_TRUE(joiner->has_value());
  EXPECT_EQ(**joiner, std::nullopt);
  // A failure changes nothing: the next call fetches again at once.
  auto again = ask();
  EXPECT_EQ(backend_.callCount(), 3);
  backend_.answer(requirement(7));
  EXPECT_EQ(**again, requirement(7));
}

TEST_F(RequirementsCacheTest, AGoodAnswerIsReusedForSixtySeconds) {
  ask();
  backend_.answer(requirement(5));
  rt_->advance(59.9);
  auto reused = ask();
  EXPECT_EQ(backend_.callCount(), 1);
  ASSERT_TRUE(reused->has_value());
  EXPECT_EQ(**reused, requirement(5));
  rt_->advance(0.1);
  auto fresh = ask();
  EXPECT_EQ(backend_.callCount(), 2);
  EXPECT_FALSE(fresh->has_value());
  backend_.answer(requirement(6));
  EXPECT_EQ(**fresh, requirement(6));
}

TEST_F(RequirementsCacheTest, NoAnswerYetIsNoneAndIsFetchedEveryTime) {
  auto first = ask();
  backend_.answer(std::nullopt);
  EXPECT_EQ(**first, std::nullopt);
  ask();
  EXPECT_EQ(backend_.callCount(), 2);
  backend_.answer(std::nullopt);
}

}  // namespace
}  // namespace qv
