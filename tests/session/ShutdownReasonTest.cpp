#include <gtest/gtest.h>

#include "session/ShutdownReason.h"

namespace qv {
namespace {

TEST(ShutdownReasonTest, LogTextsAndEquality) {
  EXPECT_EQ(ShutdownReason::heartbeat(4).description(), "heartbeat(4)");
  EXPECT_EQ(ShutdownReason::heartbeat(-2).description(), "heartbeat(-2)");
  EXPECT_EQ(ShutdownReason::userQuit().description(), "userQuit");
  EXPECT_EQ(ShutdownReason::examEnded().description(), "examEnded");

  EXPECT_EQ(ShutdownReason::heartbeat(5), ShutdownReason::heartbeat(5));
  EXPECT_FALSE(ShutdownReason::heartbeat(5) == ShutdownReason::heartbeat(2));
  EXPECT_FALSE(ShutdownReason::userQuit() == ShutdownReason::examEnded());
  EXPECT_EQ(ShutdownReason::heartbeat(2).kind(), ShutdownReason::Kind::heartbeat);
  EXPECT_EQ(ShutdownReason::heartbeat(2).heartbeatResult(), 2);
}

}  // namespace
}  // namespace qv
