#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "session/PermissionRule.h"

namespace qv {
namespace {

struct RuleRow {
  PermissionRule rule;
  int raw;
  std::int64_t bit;
  std::string name;
  bool browser;
};

TEST(PermissionRuleTest, CasesInDeclarationOrderWithBitsNamesAndBrowserMembership) {
  const std::vector<RuleRow> rows = {
      {PermissionRule::safari, 0, 1, "safari", true},
      {PermissionRule::chrome, 1, 2, "chrome", true},
      {PermissionRule::firefox, 2, 4, "firefox", true},
      {PermissionRule::explorer, 3, 8, "explorer", false},
      {PermissionRule::edge, 4, 16, "edge", true},
      {PermissionRule::opera, 5, 32, "opera", true},
      {PermissionRule::brave, 6, 64, "brave", true},
      {PermissionRule::cliqz, 7, 128, "cliqz", true},
      {PermissionRule::arc, 8, 256, "arc", true},
      {PermissionRule::atlas, 9, 512, "atlas", true},
      {PermissionRule::dia, 10, 1024, "dia", true},
      {PermissionRule::comet, 11, 2048, "comet", true},
      {PermissionRule::fellou, 12, 4096, "fellou", true},
      {PermissionRule::screenRecording, 15, 32768, "screenRecording", false},
      {PermissionRule::keystroke, 16, 65536, "keystroke", false},
  };
  const auto all = PermissionRule::allCases();
  ASSERT_EQ(all.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(all[i], rows[i].rule);
    EXPECT_EQ(all[i].rawValue(), rows[i].raw);
    EXPECT_EQ(all[i].bit(), rows[i].bit);
    EXPECT_EQ(all[i].name(), rows[i].name);
    EXPECT_EQ(all[i].isBrowser(), rows[i].browser);
    EXPECT_EQ(PermissionRule::fromRawValue(rows[i].raw), rows[i].rule);
  }
}

TEST(PermissionRuleTest, RawValuesWithoutARuleGiveNothing) {
  for (std::int64_t raw : std::vector<std::int64_t>{13, 14, 17, -1, 64, std::int64_t{1} << 40}) {
    EXPECT_EQ(PermissionRule::fromRawValue(raw), std::nullopt) << raw;
  }
}

TEST(PermissionRuleTest, IdentifiersAreLowerCaseAndBelongToOneRuleOnly) {
  std::set<std::string_view> seen;
  for (PermissionRule rule : PermissionRule::allCases()) {
    for (std::string_view id : rule.bundleIDs()) {
      EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](unsigned char c) { return std::isupper(c); })) << id;
      EXPECT_TRUE(seen.insert(id).second) << id << " is listed twice";
    }
  }
}

TEST(PermissionRuleTest, MacIdentifiersComeFirstInTheirOrder) {
  auto prefix = [](PermissionRule rule, std::size_t n) {
    auto ids = rule.bundleIDs();
    return std::vector<std::string_view>(ids.begin(), ids.begin() + std::min(n, ids.size()));
  };
  EXPECT_EQ(
      prefix(PermissionRule::chrome, 5),
      (std::vector<std::string_view>{"com.google.chrome", "com.google.chrome.beta", "com.google.chrome.dev",
                                     "com.google.chrome.canary", "org.chromium.chromium"}));
  EXPECT_EQ(prefix(PermissionRule::firefox, 3),
            (std::vector<std::string_view>{"org.mozilla.firefox", "org.mozilla.firefoxdeveloperedition",
                                           "org.mozilla.nightly"}));
  EXPECT_EQ(prefix(PermissionRule::edge, 4),
            (std::vector<std::string_view>{"com.microsoft.edgemac", "com.microsoft.edgemac.beta",
                                           "com.microsoft.edgemac.dev", "com.microsoft.edgemac.canary"}));
  EXPECT_EQ(prefix(PermissionRule::brave, 3),
            (std::vector<std::string_view>{"com.brave.browser", "com.brave.browser.beta",
                                           "com.brave.browser.nightly"}));
  EXPECT_EQ(prefix(PermissionRule::atlas, 3),
            (std::vector<std::string_view>{"com.openai.atlas", "com.openai.chatgpt.atlas",
                                           "com.openai.atlas.web"}));
  EXPECT_TRUE(PermissionRule(PermissionRule::explorer).bundleIDs().empty());
  EXPECT_TRUE(PermissionRule(PermissionRule::fellou).bundleIDs().empty());
}

struct MatchRow {
  std::string bundleID;
  std::string appName;
  std::optional<PermissionRule> expected;
};

TEST(PermissionRuleTest, MatchesByIdentifierThenByName) {
  const std::vector<MatchRow> rows = {
      {"COM.GOOGLE.CHROME", "", PermissionRule::chrome},  // identifiers compare in lower case
      {"com.apple.Safari", "Safari", PermissionRule::safari},
      {"company.thebrowser.Browser", "", PermissionRule::arc},
      {"com.example.unknown", "Atlas", PermissionRule::atlas},
      {"com.example.unknown", "ChatGPT Atlas", PermissionRule::atlas},
      {"com.example.unknown", "atlas", std::nullopt},   // names compare with case
      {"com.example.unknown", " Atlas", std::nullopt},  // and are not trimmed
      {"com.example.unknown", "", std::nullopt},
      {"com.vivaldi.vivaldi", "Vivaldi", std::nullopt},
      {"com.vivaldi.vivaldi", "Dia", PermissionRule::dia},
      {"", "Fellou", PermissionRule::fellou},
      {"com.google.chrome", "Comet", PermissionRule::chrome},  // an identifier wins over a name
      {"", "", std::nullopt},
      {"com.apple.safari.extra", "", std::nullopt},  // whole identifiers only
      // The identifiers a Linux desktop gives the same browsers.
      {"google-chrome", "Google Chrome", PermissionRule::chrome},
      {"com.google.Chrome", "", PermissionRule::chrome},
      {"chromium", "Chromium", PermissionRule::chrome},
      {"org.chromium.Chromium", "", PermissionRule::chrome},
      {"firefox", "Firefox", PermissionRule::firefox},
      {"firefox-esr", "", PermissionRule::firefox},
      {"org.mozilla.firefox", "", PermissionRule::firefox},
      {"microsoft-edge", "", PermissionRule::edge},
      {"brave-browser", "", PermissionRule::brave},
      {"com.brave.Browser", "", PermissionRule::brave},
      {"opera", "", PermissionRule::opera},
      {"Google-chrome", "", PermissionRule::chrome},  // window classes, as X11 writes them
      {"Microsoft-edge-beta", "", PermissionRule::edge},
      {"firefox_firefox", "", PermissionRule::firefox},  // snaps' desktop-file IDs
      {"brave_brave", "", PermissionRule::brave},
      {"opera_opera", "", PermissionRule::opera},
      {"vivaldi-stable", "Vivaldi", std::nullopt},
  };
  for (const MatchRow& row : rows) {
    EXPECT_EQ(PermissionRule::from(row.bundleID, row.appName), row.expected)
        << "'" << row.bundleID << "' / '" << row.appName << "'";
  }
}

TEST(PermissionRuleTest, HashesAndOrdersByRawValue) {
  std::unordered_set<PermissionRule> set = {PermissionRule::edge, PermissionRule::edge,
                                            PermissionRule::safari};
  EXPECT_EQ(set.size(), 2U);
  EXPECT_LT(PermissionRule(PermissionRule::safari), PermissionRule(PermissionRule::keystroke));
}

}  // namespace
}  // namespace qv
