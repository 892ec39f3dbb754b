// Finding the caller's own session against a stand-in logind on a private bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/LogindSession.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"

namespace qv::platform::logind {
namespace {

using Lookup = test::FakeLogind::Lookup;

TEST(LogindSessionIntegrationTest, TheProcessSessionElseTheAutoSessionElseNone) {
  std::string why;
  auto system = test::PrivateBus::start(&why);
  if (!system) GTEST_SKIP() << why;
  auto logind = test::FakeLogind::start(system->address(), true, true, &why);
  ASSERT_TRUE(logind) << why;
  sdbus::Bus bus = sdbus::openBus(system->address(), false);
  ASSERT_TRUE(bus);
  sd_bus_set_method_call_timeout(bus.get(), 30'000'000);

  const std::optional<std::string> session = test::FakeLogind::kSessionPath;
  struct Row {
    Lookup byPid;
    Lookup automatic;
    std::optional<std::string> path;
  };
  const std::vector<Row> rows = {
      {Lookup::path, Lookup::error, session},       {Lookup::error, Lookup::path, session},
      {Lookup::noPath, Lookup::path, session},      {Lookup::noPath, Lookup::noPath, std::nullopt},
      {Lookup::error, Lookup::error, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "by pid " << static_cast<int>(row.byPid) << ", auto "
                                    << static_cast<int>(row.automatic));
    logind->setSessionLookups(row.byPid, row.automatic);
    EXPECT_EQ(ownSessionPath(bus.get()), row.path);
  }

  EXPECT_EQ(sessionFlag(bus.get(), *session, "LockedHint"), true);
  EXPECT_EQ(sessionFlag(bus.get(), *session, "IdleHint"), std::nullopt) << "a property the session lacks";
  EXPECT_EQ(sessionFlag(bus.get(), "/org/freedesktop/login1/session/_99", "Active"), std::nullopt);
}

}  // namespace
}  // namespace qv::platform::logind
