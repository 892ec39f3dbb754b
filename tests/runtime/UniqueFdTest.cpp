#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "runtime/UniqueFd.h"

namespace qv {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesExactlyWhatItOwns) {
  const int a = openNull();
  const int b = openNull();
  {
    UniqueFd owner(a);
    EXPECT_EQ(owner.get(), a);
    EXPECT_TRUE(owner);
    owner.reset(b);  // closes a, keeps b
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    owner.reset(b);  // the same descriptor again is not closed
    EXPECT_TRUE(isOpen(b));
  }
  EXPECT_FALSE(isOpen(b));

  const int c = openNull();
  UniqueFd released(c);
  EXPECT_EQ(released.release(), c);
  EXPECT_FALSE(released);
  EXPECT_EQ(released.get(), -1);
  EXPECT_TRUE(isOpen(c));  // now the caller's
  ::close(c);
}

TEST(UniqueFdTest, MovesHandOwnershipOver) {
  const int a = openNull();
  const int b = openNull();
  UniqueFd first(a);
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(second.get(), a);
  UniqueFd third(b);
  third = std::move(second);  // closes b, takes a
  EXPECT_FALSE(isOpen(b));
  EXPECT_EQ(third.get(), a);
  auto& alias = third;
  third = std::move(alias);  // self-move keeps the descriptor
  EXPECT_TRUE(isOpen(a));
  third.reset();
  EXPECT_FALSE(isOpen(a));
}

int freed = 0;
void freeInt(int* value) {
  ++freed;
  delete value;
}

TEST(UniqueFdTest, UniqueHandleFreesNonNullHandlesOnce) {
  freed = 0;
  {
    UniqueHandle<int, freeInt> handle(new int(1));
    UniqueHandle<int, freeInt> empty;
    UniqueHandle<int, freeInt> moved = std::move(handle);
  }
  EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace qv
