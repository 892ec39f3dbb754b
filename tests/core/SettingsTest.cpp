#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/Settings.h"
#include "support/TestHome.h"

namespace qv {
namespace {

const char* const kPassword = "P4ssw0rd-that-must-not-leak";

nlohmann::json validJson() {
  return {{"backendBaseUrl", "https://backend.example.dk"},
          {"webClientHost", "klient.example.dk"},
          {"webSiteHost", "www.example.dk"},
          {"clientUser", "klient"},
          {"clientPassword", kPassword},
          {"outboxKeyText", "outbox-key-text-123456"},
          {"outboxKeyFallbackText", "outbox-fallback-12345"},
          {"bundleIdentifier", "dk.quorvantis.client"}};
}

TEST(SettingsTest, ParsesEveryKey) {
  nlohmann::json json = validJson();
  json["caFile"] = "/etc/quorvantis/ca.pem";
  json["_note"] = "unknown keys are ignored";
  const auto parsed = Settings::parse(json.dump());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Settings& s = parsed.value();
  EXPECT_EQ(s.backendBaseUrl, "https://backend.example.dk");
  EXPECT_EQ(s.webClientHost, "klient.example.dk");
  EXPECT_EQ(s.webSiteHost, "www.example.dk");
  EXPECT_EQ(s.clientUser, "klient");
  EXPECT_EQ(s.clientPassword, kPassword);
  EXPECT_EQ(s.outboxKeyText, "outbox-key-text-123456");
  EXPECT_EQ(s.outboxKeyFallbackText, "outbox-fallback-12345");
  EXPECT_EQ(s.bundleIdentifier, "dk.quorvantis.client");
  EXPECT_EQ(s.caFile, std::filesystem::path("/etc/quorvantis/ca.pem"));

  const auto withoutCa = Settings::parse(validJson().dump());
  ASSERT_TRUE(withoutCa.ok());
  EXPECT_FALSE(withoutCa.value().caFile.has_value());
}

TEST(SettingsTest, ErrorsNameTheKeyButNeverAValue) {
  struct Case {
    std::string name;
    std::string text;
    std::string mentions;
  };
  std::vector<Case> cases;
  for (const char* key : {"backendBaseUrl", "webClientHost", "webSiteHost", "clientUser", "clientPassword",
                          "outboxKeyText", "outboxKeyFallbackText", "bundleIdentifier"}) {
    nlohmann::json missing = validJson();
    missing.erase(key);
    cases.push_back({std::string("missing ") + key, missing.dump(), key});
    nlohmann::json empty = validJson();
    empty[key] = "";
    cases.push_back({std::string("empty ") + key, empty.dump(), key});
    nlohmann::json number = validJson();
    number[key] = 42;
    cases.push_back({std::string("number ") + key, number.dump(), key});
  }
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json json = validJson();
    json[key] = std::move(value);
    return json.dump();
  };
  cases.push_back({"http backend", with("backendBaseUrl", "http://backend.example.dk"), "backendBaseUrl"});
  cases.push_back({"bare scheme", with("backendBaseUrl", "https://"), "backendBaseUrl"});
  cases.push_back({"host with path", with("webSiteHost", "www.example.dk/x"), "webSiteHost"});
  cases.push_back({"host with blank", with("webClientHost", "a b"), "webClientHost"});
  cases.push_back({"caFile number", with("caFile", 1), "caFile"});
  cases.push_back({"caFile empty", with("caFile", ""), "caFile"});
  cases.push_back(
      {"password in array", with("clientPassword", nlohmann::json::array({kPassword})), "clientPassword"});
  cases.push_back({"not an object", "[1,2]", "object"});
  // The JSON library's own message would quote the text around the fault: the password.
  std::string broken = validJson().dump();
  broken.insert(broken.find(kPassword) + 4, "\"");
  cases.push_back({"broken JSON next to the password", broken, "JSON"});
  cases.push_back({"cut JSON", validJson().dump().substr(0, 120), "JSON"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Settings::parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("P4ss"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("outbox-key-text"), std::string::npos) << parsed.error();
  }
}

TEST(SettingsTest, TestDefaultsUntilInstalled) {
  const Settings& s = Settings::current();
  EXPECT_EQ(s.backendBaseUrl, "https://127.0.0.1:8443");
  EXPECT_EQ(s.webClientHost, "127.0.0.1");
  EXPECT_EQ(s.webSiteHost, "127.0.0.1");
  EXPECT_EQ(s.clientUser, "quorvantis-client");
  EXPECT_EQ(s.bundleIdentifier, "dk.quorvantis.client");
  EXPECT_EQ(s.outboxKeyText.size(), 22u);
  EXPECT_EQ(s.outboxKeyFallbackText.size(), 21u);
  EXPECT_FALSE(s.clientPassword.empty());

  Settings other = s;
  other.webSiteHost = "www.example.dk";
  Settings::install(other);
  EXPECT_EQ(Settings::current().webSiteHost, "www.example.dk");
  EXPECT_EQ(&s.webSiteHost == &Settings::current().webSiteHost, false);
  EXPECT_EQ(s.webSiteHost, "127.0.0.1");  // earlier references stay valid
}

class SettingsFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = folder_ / name;
    std::ofstream(path) << text;
    return path;
  }
  test::TempFolder root_{"qv-settings"};
  const std::filesystem::path& folder_ = root_.path();
  // An empty variable names no file; the test's own value is restored afterwards.
  test::ScopedEnv settingsVariable_{"QUORVANTIS_SETTINGS", ""};
};

TEST_F(SettingsFileTest, LoadsTheNamedFileAndPlacesCaFileBesideIt) {
  nlohmann::json json = validJson();
  json["caFile"] = "ca.pem";
  const auto path = write("settings.json", json.dump());
  const test::ScopedEnv named("QUORVANTIS_SETTINGS", path.string());
  const auto loaded = Settings::loadFromEnvironment();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value().caFile, folder_ / "ca.pem");
}

TEST_F(SettingsFileTest, MissingOrInvalidFileIsAnError) {
  const auto missing = Settings::loadFile(folder_ / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("none.json"), std::string::npos);

  nlohmann::json json = validJson();
  json.erase("clientUser");
  const auto invalid = Settings::loadFile(write("invalid.json", json.dump()));
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().find("clientUser"), std::string::npos);
  EXPECT_NE(invalid.error().find("invalid.json"), std::string::npos);
}

TEST_F(SettingsFileTest, WithoutTheVariableLooksBesideTheExecutable) {
  const auto loaded = Settings::loadFromEnvironment();
  // The test program has no settings file beside it.
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("quorvantis-settings.json"), std::string::npos) << loaded.error();
}

TEST(SettingsExampleTest, TheShippedExampleIsValid) {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const auto path = root / "settings" / "quorvantis-settings.example.json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "example not found at " << path;
  const auto loaded = Settings::loadFile(path);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
}

}  // namespace
}  // namespace qv
