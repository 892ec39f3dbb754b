#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Token.h"

namespace qv {
namespace {

TEST(TokenTest, ValidTextIsAUuidInEitherCase) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},   {"123E4567-E89B-12D3-A456-426614174ABC", true},
      {"123e4567-E89b-12d3-a456-426614174Abc", true},   {"", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false}, {"123e4567-e89b-12d3-a456-426614174000 ", false},
      {"123e4567e89b12d3a456426614174000", false},      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},   {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a4564-26614174000", false},  {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123g4567-e89b-12d3-a456-426614174000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Token::isValidText(c.text), c.valid) << c.text;
}

TEST(TokenTest, EmptyAndInvalidUntilSet) {
  Token token;
  EXPECT_EQ(token.value(), "");
  EXPECT_FALSE(token.isValid());
  token.setValue("123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(token.value(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_TRUE(token.isValid());
  token.setValue("not a token");
  EXPECT_FALSE(token.isValid());
}

// A token starts empty, and what one thread sets there is what every other thread reads from it afterwards.
TEST(TokenTest, OneTokenIsSeenAlikeFromEveryThread) {
  Token token;
  std::string startValue = "not read";
  std::thread([&] { startValue = token.value(); }).join();
  EXPECT_EQ(startValue, "");
  EXPECT_FALSE(token.isValid());

  const std::string value = "123e4567-e89b-12d3-a456-426614174000";
  std::thread([&] { token.setValue(value); }).join();
  std::string read;
  std::thread([&] { read = token.value(); }).join();
  EXPECT_EQ(read, value);
  EXPECT_TRUE(token.isValid());
}

TEST(TokenTest, ReadersSeeWholeValuesWhileItIsSet) {
  Token token;
  const std::string a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const std::string b = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string v = token.value();
        if (!v.empty() && v != a && v != b) ++torn;
      }
    });
  }
  for (int i = 0; i < 200; ++i) token.setValue(i % 2 == 0 ? a : b);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace qv
