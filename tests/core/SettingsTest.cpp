#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/Settings.h"
#include "support/TestHome.h"

namespace qv {
namespace {

const char* const kPassword = "P4ssw0rd-that-must-not-leak";

// A self-signed test certificate and a key, for the trust-anchor file checks; neither guards anything.
const char* const kCertificatePem = R"(-----BEGIN CERTIFICATE-----
MIIBojCCAUmgAwIBAgIUC9jsZFr8VgCq820BHL2ULsGkaVMwCgYIKoZIzj0EAwIw
JjEkMCIGA1UEAwwbUXVvcnZhbnRpcyBzZXR0aW5ncyB0ZXN0IENBMCAXDTI2MTIx
NzA4NTcxN1oYDzIxMjYxMTIzMDg1NzE3WjAmMSQwIgYDVQQDDBtRdW9ydmFudGlz
IHNldHRpbmdzIHRlc3QgQ0EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQvxbnM
SrFdrKxVyGa5HJxmeOZ7DNW3O5RvPD/C9tITMvT8Uybp1eeeDv5QdzcQkAbi1SOB
1Svdh9NZbb+93HTEo1MwUTAdBgNVHQ4EFgQUxYElsKFu4YmAubqLfHUl/izqwwMw
HwYDVR0jBBgwFoAUxYElsKFu4YmAubqLfHUl/izqwwMwDwYDVR0TAQH/BAUwAwEB
/zAKBggqhkjOPQQDAgNHADBEAiAIy2P+8HCwbeKA/D3qVZjIwb37Xvh1mcmK9CC+
XrZLNwIgbIbKQpnHrHQeEOlle33ztyMgXjMJNSdh17HxSDo9Ncg=
-----END CERTIFICATE-----
)";
const char* const kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgQSBvnqiBYTuEmQSJ
JGx2Q8VYfAA3s3fewM05e/l17yOhRANCAAQvxbnMSrFdrKxVyGa5HJxmeOZ7DNW3
O5RvPD/C9tITMvT8Uybp1eeeDv5QdzcQkAbi1SOB1Svdh9NZbb+93HTE
-----END PRIVATE KEY-----
)";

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
  // Numbers out of range anywhere in the file, even under a key nobody reads, name the key they sit under.
  auto withRaw = [](const std::string& member) {
    std::string text = validJson().dump();
    return text.insert(1, member + ",");
  };
  cases.push_back({"number out of range", withRaw(R"("_note":1e400)"), "\"_note\""});
  cases.push_back({"negative number out of range", withRaw(R"("_note":[-1e400])"), "\"_note\""});
  cases.push_back({"deep number out of range", withRaw(R"("_x":{"y":[1,{"z":1e999}]})"), "\"_x\""});
  cases.push_back(
      {"number out of range as a value", withRaw(R"("bundleIdentifier":1e400)"), "\"bundleIdentifier\""});
  cases.push_back({"password out of range", withRaw(R"("clientPassword":1e400)"), "\"clientPassword\""});
  cases.push_back({"bare number out of range", "1e400", "at byte"});
  // A second value of a key would silently take over from the first.
  for (const std::string key : {"caFile", "_note"}) {
    const std::string member = "\"" + key + "\":\"x.pem\"";
    cases.push_back(
        {"repeated " + key, withRaw(member + "," + member), "\"" + key + "\" appears more than once"});
  }
  cases.push_back({"repeated backendBaseUrl", withRaw(R"("backendBaseUrl":"https://other.example.dk")"),
                   "\"backendBaseUrl\" appears more than once"});
  cases.push_back(
      {"repeated password after it",
       validJson().dump().insert(validJson().dump().size() - 1, R"(,"clientPassword":"other-P4ssw0rd")"),
       "\"clientPassword\" appears more than once"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Settings::parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("P4ss"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("outbox-key-text"), std::string::npos) << parsed.error();
  }
}

// The base URL is joined with "/mac/..." by the endpoints, the credential is sent as "user:password" and
// the web hosts are put after "https://": each must be exactly what those joins expect.
TEST(SettingsTest, AddressesAndCredentialHaveTheirExactShape) {
  struct Case {
    const char* key;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"backendBaseUrl", "https://backend.example.dk", true},
      {"backendBaseUrl", "https://backend.example.dk:8443", true},
      {"backendBaseUrl", "https://127.0.0.1:8443", true},
      {"backendBaseUrl", "https://[::1]:8443", true},
      {"backendBaseUrl", "https://localhost", true},
      {"backendBaseUrl", "https://backend.example.dk/", false},
      {"backendBaseUrl", "https://backend.example.dk/api", false},
      {"backendBaseUrl", "https://backend.example.dk?x=1", false},
      {"backendBaseUrl", "https://backend.example.dk#top", false},
      {"backendBaseUrl", "https://anna:hemmelig@backend.example.dk", false},
      {"backendBaseUrl", "https://anna@backend.example.dk", false},
      {"backendBaseUrl", "https://backend.example.dk:", false},
      {"backendBaseUrl", "https://backend.example.dk:0", false},
      {"backendBaseUrl", "https://backend.example.dk:65536", false},
      {"backendBaseUrl", "https://backend.example.dk:84a3", false},
      {"backendBaseUrl", "https://:8443", false},
      {"backendBaseUrl", "https://backend example.dk", false},
      {"backendBaseUrl", "https://backend.example.dk\n", false},
      {"backendBaseUrl", " https://backend.example.dk", false},
      {"backendBaseUrl", "https://backend.example.dk\\x", false},
      {"backendBaseUrl", "https://[::1", false},
      {"backendBaseUrl", "https://[2001:db8::7]:443", true},
      {"backendBaseUrl", "https://[::ffff:127.0.0.1]", true},
      {"backendBaseUrl", "https://[:]", false},
      {"backendBaseUrl", "https://[::::::::]:443", false},
      {"backendBaseUrl", "https://[1::2::3]", false},
      {"backendBaseUrl", "https://[12345::1]", false},
      {"backendBaseUrl", "https://[::1.2.3]", false},
      {"backendBaseUrl", "https://[::1%25eth0]", false},
      {"backendBaseUrl", "https://[]", false},
      {"webClientHost", "[::1]", true},
      {"webClientHost", "[::::]", false},
      {"backendBaseUrl", "https://-backend.example.dk", false},
      {"backendBaseUrl", "https://backend..example.dk", false},
      {"clientUser", "klient", true},
      {"clientUser", "klient:ekstra", false},
      {"clientUser", ":", false},
      {"webClientHost", "klient.example.dk", true},
      {"webClientHost", "127.0.0.1", true},
      {"webClientHost", "https://klient.example.dk", false},
      {"webClientHost", "klient.example.dk:443", false},
      {"webClientHost", "klient.example.dk/", false},
      {"webClientHost", "anna@klient.example.dk", false},
      {"webClientHost", "klient.example.dk ", false},
      {"webClientHost", "\tklient.example.dk", false},
      {"webSiteHost", "www.example.dk", true},
      {"webSiteHost", "www.example.dk?x", false},
      {"webSiteHost", "www.example.dk#x", false},
      {"webSiteHost", "københavn.dk", false},
      {"webSiteHost", "www..example.dk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    nlohmann::json json = validJson();
    json[c.key] = c.value;
    const auto parsed = Settings::parse(json.dump());
    ASSERT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? "" : parsed.error());
    if (c.accepted) continue;
    EXPECT_NE(parsed.error().find(c.key), std::string::npos) << parsed.error();
    if (c.value.size() > 3) {
      EXPECT_EQ(parsed.error().find(c.value), std::string::npos) << parsed.error();
    }
  }
}

TEST(SettingsTest, TestDefaults) {
  const Settings s = Settings::testDefaults();
  EXPECT_EQ(s.backendBaseUrl, "https://127.0.0.1:8443");
  EXPECT_EQ(s.webClientHost, "127.0.0.1");
  EXPECT_EQ(s.webSiteHost, "127.0.0.1");
  EXPECT_EQ(s.clientUser, "quorvantis-client");
  EXPECT_EQ(s.bundleIdentifier, "dk.quorvantis.client");
  EXPECT_EQ(s.outboxKeyText.size(), 22u);
  EXPECT_EQ(s.outboxKeyFallbackText.size(), 21u);
  EXPECT_FALSE(s.clientPassword.empty());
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
  write("ca.pem", kCertificatePem);
  const auto path = write("settings.json", json.dump());
  const auto loaded = Settings::loadNamedOrBeside(path.string());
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

// Settings are tiny: a file over the limit is refused without being read whole, and what cannot be
// read says so instead of blaming the JSON.
TEST_F(SettingsFileTest, RefusesWhatIsTooLargeOrNotAReadableFile) {
  std::string padded = validJson().dump();
  padded.resize(Settings::kMaxFileBytes, ' ');
  const auto atLimit = Settings::loadFile(write("at-limit.json", padded));
  EXPECT_TRUE(atLimit.ok()) << atLimit.error();

  const auto overLimit = Settings::loadFile(write("over-limit.json", padded + " "));
  ASSERT_FALSE(overLimit.ok());
  EXPECT_NE(overLimit.error().find("larger than 1048576 bytes"), std::string::npos) << overLimit.error();
  EXPECT_NE(overLimit.error().find("over-limit.json"), std::string::npos) << overLimit.error();

  // 300 MB, sparse: takes no disk space, but reading it whole would take the memory.
  const auto huge = write("huge.json", validJson().dump());
  std::filesystem::resize_file(huge, 300u << 20);
  const auto hugeLoaded = Settings::loadFile(huge);
  ASSERT_FALSE(hugeLoaded.ok());
  EXPECT_NE(hugeLoaded.error().find("larger than"), std::string::npos) << hugeLoaded.error();

  std::filesystem::create_directory(folder_ / "folder.json");
  const auto folder = Settings::loadFile(folder_ / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("cannot read"), std::string::npos) << folder.error();
  EXPECT_NE(folder.error().find("folder.json"), std::string::npos) << folder.error();
  EXPECT_EQ(folder.error().find("JSON"), std::string::npos) << folder.error();

  const auto locked = write("locked.json", validJson().dump());
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (::geteuid() != 0) {  // the superuser reads it anyway
    const auto unreadable = Settings::loadFile(locked);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_NE(unreadable.error().find("cannot read"), std::string::npos) << unreadable.error();
  }
}

// A trust-anchor file that cannot serve would fail every call later with a certificate error; a pipe
// would hang the first call. Each is refused at start, naming the key and the file.
TEST_F(SettingsFileTest, CaFileMustBeAReadableFileWithACertificate) {
  write("ca.pem", kCertificatePem);
  write("bundle.pem", std::string("# trust anchors\n") + kKeyPem + kCertificatePem + kCertificatePem);
  write("key.pem", kKeyPem);
  write("empty.pem", "");
  write("garbage.pem", "not a certificate\n");
  std::string cut = kCertificatePem;
  write("cut.pem", cut.substr(0, cut.size() / 2));
  std::string broken = kCertificatePem;
  broken[100] = broken[100] == 'A' ? 'B' : 'A';
  write("broken.pem", broken);
  std::filesystem::create_symlink(folder_ / "ca.pem", folder_ / "link.pem");
  std::filesystem::create_symlink(folder_ / "none.pem", folder_ / "dangling.pem");
  std::filesystem::create_directory(folder_ / "folder.pem");
  ASSERT_EQ(::mkfifo((folder_ / "fifo.pem").c_str(), 0600), 0);
  // Sparse: no disk space, but more than any trust-anchor file.
  const auto huge = write("huge.pem", std::string(kCertificatePem));
  std::filesystem::resize_file(huge, Settings::kMaxCaFileBytes + 1);

  struct Case {
    std::string caFile;
    std::string problem;  // empty: accepted
  };
  const Case cases[] = {
      {"ca.pem", ""},
      {"bundle.pem", ""},
      {"link.pem", ""},
      {(folder_ / "ca.pem").string(), ""},
      {"none.pem", "cannot be read"},
      {"dangling.pem", "cannot be read"},
      {"folder.pem", "must name a regular file"},
      {"fifo.pem", "must name a regular file"},
      {"/dev/null", "must name a regular file"},
      {"huge.pem", "larger than 4194304 bytes"},
      {"key.pem", "without a PEM certificate"},
      {"empty.pem", "without a PEM certificate"},
      {"garbage.pem", "without a PEM certificate"},
      {"cut.pem", "without a PEM certificate"},
      {"broken.pem", "without a PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caFile);
    nlohmann::json json = validJson();
    json["caFile"] = c.caFile;
    const auto loaded = Settings::loadFile(write("settings.json", json.dump()));
    if (c.problem.empty()) {
      EXPECT_TRUE(loaded.ok()) << loaded.error();
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    const std::string& error = loaded.error();
    EXPECT_EQ(error.rfind("settings: \"caFile\" ", 0), 0u) << error;
    EXPECT_NE(error.find(c.problem), std::string::npos) << error;
    EXPECT_NE(error.find(c.caFile), std::string::npos) << error;
    EXPECT_NE(error.find("settings.json"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find("P4ss"), std::string::npos) << error;
  }

  const auto locked = write("locked.pem", kCertificatePem);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (::geteuid() != 0) {  // the superuser reads it anyway
    nlohmann::json json = validJson();
    json["caFile"] = "locked.pem";
    const auto loaded = Settings::loadFile(write("settings.json", json.dump()));
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("cannot be read"), std::string::npos) << loaded.error();
  }
}

TEST_F(SettingsFileTest, WithoutANamedFileLooksBesideTheExecutable) {
  // An empty name counts as none, as an empty variable did.
  for (const std::optional<std::string>& named :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto loaded = Settings::loadNamedOrBeside(named);
    // The test program has no settings file beside it.
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("quorvantis-settings.json"), std::string::npos) << loaded.error();
  }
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
