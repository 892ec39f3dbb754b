#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/api/Base64.h"
#include "outbox/ArchivedRequest.h"
#include "outbox/OutboxFolder.h"
#include "outbox/OutboxTestSupport.h"

namespace qv {
namespace {

using test::kSessionToken;
using test::sensorBody;
using ::testing::HasSubstr;

using test::kDay;
using test::writeBytes;

plist_t classInfo(const char* name) {
  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "$classname", plist_new_string(name));
  plist_t chain = plist_new_array();
  plist_array_append_item(chain, plist_new_string(name));
  plist_array_append_item(chain, plist_new_string("NSObject"));
  plist_dict_set_item(info, "$classes", chain);
  return info;
}

// A binary keyed archive of a request: its properties in a dictionary, the address as a URL object and
// the body as data, as an archiver lays such an object out.
std::string archivedRequest(std::optional<std::string> url, std::optional<std::string> body,
                            const char* rootClass = "NSMutableURLRequest") {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));  // 0
  plist_t request = plist_new_dict();                           // 1
  plist_dict_set_item(request, "$class", plist_new_uid(2));
  plist_dict_set_item(request, "properties", plist_new_uid(3));
  plist_array_append_item(objects, request);
  plist_array_append_item(objects, classInfo(rootClass));  // 2
  plist_t properties = plist_new_dict();                   // 3
  plist_t keys = plist_new_array();
  plist_t values = plist_new_array();
  plist_dict_set_item(properties, "$class", plist_new_uid(4));
  plist_array_append_item(objects, properties);
  plist_array_append_item(objects, classInfo("NSDictionary"));  // 4
  plist_array_append_item(objects, plist_new_string("POST"));   // 5
  plist_array_append_item(keys, plist_new_uid(5));
  plist_array_append_item(values, plist_new_uid(5));
  if (url) {
    plist_t address = plist_new_dict();  // 6
    plist_dict_set_item(address, "$class", plist_new_uid(7));
    plist_dict_set_item(address, "NS.base", plist_new_uid(0));
    plist_dict_set_item(address, "NS.relative", plist_new_uid(8));
    plist_array_append_item(objects, address);
    plist_array_append_item(objects, classInfo("NSURL"));              // 7
    plist_array_append_item(objects, plist_new_string(url->c_str()));  // 8
    plist_array_append_item(keys, plist_new_uid(8));
    plist_array_append_item(values, plist_new_uid(6));
  }
  if (body) {
    const auto index = plist_array_get_size(objects);
    plist_array_append_item(objects, plist_new_data(body->data(), body->size()));
    plist_array_append_item(keys, plist_new_uid(5));
    plist_array_append_item(values, plist_new_uid(index));
  }
  plist_dict_set_item(properties, "NS.keys", keys);
  plist_dict_set_item(properties, "NS.objects", values);

  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(root);
  return out;
}

std::string legacyJson(const std::optional<std::string>& url, const std::optional<std::string>& body) {
  nlohmann::json object = nlohmann::json::object();
  object["method"] = "POST";
  if (url) object["url"] = *url;
  if (body) object["httpBody"] = base64Encode(*body);
  return object.dump();
}

constexpr const char* kBase = "https://backend.example/mac/api/";

class LegacyMigrationTest : public test::OutboxFixture {
 protected:
  // Virtual now a minute after the files were made, so creation dates count as recent.
  void settleClock() {
    writeBytes(home_.root() / "probe", "x");
    runtime_->setWallClock(*outbox_folder::creationDate(home_.root() / "probe") + 60);
  }
  Date now() { return wallNow(); }
};

TEST(ArchivedRequestTest, ReadsAddressAndBodyFromTheObjectGraphOnly) {
  const auto read =
      ArchivedRequest::read(archivedRequest(std::string(kBase) + "addClipboard", std::string("{}")));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->url, std::string(kBase) + "addClipboard");
  EXPECT_EQ(read->httpBody, "{}");
  const auto bodiless =
      ArchivedRequest::read(archivedRequest(std::string(kBase) + "addClipboard", std::nullopt));
  ASSERT_TRUE(bodiless.has_value());
  EXPECT_FALSE(bodiless->httpBody.has_value());
  EXPECT_FALSE(
      ArchivedRequest::read(archivedRequest(std::string(kBase) + "x", std::string("{}"), "NSString")));
  EXPECT_FALSE(ArchivedRequest::read("bplist00 but nothing more"));
  EXPECT_FALSE(ArchivedRequest::read(R"({"url":"x"})"));
}

TEST_F(LegacyMigrationTest, EachKindOfLegacyFileGetsItsOutcomeAndOneSummaryLine) {
  settleClock();
  const std::string recent = sensorBody(kSessionToken, now() - kDay, "recent");
  const std::string archived = sensorBody(kSessionToken, now() - kDay, "archived");
  const std::string old = sensorBody(kSessionToken, now() - 31 * kDay, "old");
  const std::string undated = R"({"Token":")" + std::string(kSessionToken) + R"(","Data":"undated"})";
  const std::string duplicate = sensorBody(kSessionToken, now() - kDay, "duplicate");
  ASSERT_TRUE(store_->save(test::liveRequest("addFrontApp", duplicate)));

  struct Case {
    std::string file;  // relative to the storage folder
    std::string bytes;
    std::optional<std::string> convertedAs;  // canonical name, or none: discarded
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a.dat", legacyJson(std::string(kBase) + "addScreenShot", recent), "AddScreenShot", recent},
      {"b.dat", legacyJson(std::string(kBase) + "heartBeat", recent), std::nullopt, ""},
      {"c.dat", legacyJson(std::string(kBase) + "addClipboard", std::nullopt), std::nullopt, ""},
      {"d.dat", legacyJson(std::string(kBase) + "addClipboard", old), std::nullopt, ""},
      {"e.dat", "not json", std::nullopt, ""},
      {"f.dat", R"({"url":")" + std::string(kBase) + R"(addClipboard","httpBody":"***"})", std::nullopt, ""},
      {"g.dat", legacyJson(std::string(kBase) + "addfrontapp", duplicate), "AddFrontApp", duplicate},
      {"h.dat", legacyJson(std::string(kBase) + "addProcess", undated), "AddProcess", undated},
      {"i.dat", R"({"url":null,"httpBody":null})", std::nullopt, ""},
      {"Outbox/1.dat", archivedRequest(std::string(kBase) + "addClipboard", archived), "AddClipboard",
       archived},
      {"Outbox/2.dat", archivedRequest(std::string(kBase) + "addClipboard", archived, "NSString"),
       std::nullopt, ""},
      {"Outbox/3.dat", "garbage", std::nullopt, ""},
      {"Outbox/4.dat", archivedRequest(std::string(kBase) + "addClipboard", std::nullopt), std::nullopt, ""},
      {"Outbox/5.dat", archivedRequest(std::string(kBase) + "echo", archived), std::nullopt, ""},
      {"Outbox/session.log", "log text", std::nullopt, ""},
  };
  for (const auto& c : cases) writeBytes(folder() / c.file, c.bytes);
  EXPECT_EQ(store_->count(), 1 + cases.size());

  store_->migrateLegacyFiles();

  int converted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(std::filesystem::exists(folder() / c.file));
    if (c.convertedAs) {
      ++converted;
      EXPECT_TRUE(std::filesystem::exists(fileFor(*c.convertedAs, c.body)));
    }
  }
  EXPECT_EQ(converted, 4);
  EXPECT_FALSE(std::filesystem::exists(folder() / "Outbox"));
  EXPECT_EQ(store_->count(), 4u);  // three converted plus the one that was there already
  EXPECT_THAT(logText(), HasSubstr("Offline: 15 gamle filer gennemgået: 4 omkrypteret, 11 kasseret"));
}

TEST_F(LegacyMigrationTest, NothingToMigrateChangesNothing) {
  writeBytes(folder() / "Outbox" / "keep.txt", "other");
  const std::string before = logText();
  store_->migrateLegacyFiles();
  EXPECT_EQ(logText(), before);
  EXPECT_TRUE(std::filesystem::exists(folder() / "Outbox" / "keep.txt"));

  writeBytes(folder() / "Outbox" / "x.log", "");
  store_->migrateLegacyFiles();
  EXPECT_TRUE(std::filesystem::exists(folder() / "Outbox" / "keep.txt"));  // not empty: the folder stays
  EXPECT_THAT(logText(), HasSubstr("Offline: 1 gamle filer gennemgået: 0 omkrypteret, 1 kasseret"));
}

TEST_F(LegacyMigrationTest, ALegacyRequestThatCannotBeWrittenStaysForTheNextLaunch) {
  settleClock();
  class FailingWriter final : public OutboxFileWriter {
   public:
    Outcome write(const std::filesystem::path&, std::string_view) override {
      return Outcome::failure("disk full");
    }
  };
  const std::string body = sensorBody(kSessionToken, now(), "later");
  writeBytes(folder() / "a.dat", legacyJson(std::string(kBase) + "addScreenShot", body));
  makeStore(std::make_shared<FailingWriter>())->migrateLegacyFiles();
  EXPECT_TRUE(std::filesystem::exists(folder() / "a.dat"));
  EXPECT_THAT(logText(), HasSubstr("Offline: 1 gamle filer gennemgået: 0 omkrypteret, 0 kasseret"));

  store_->migrateLegacyFiles();
  EXPECT_FALSE(std::filesystem::exists(folder() / "a.dat"));
  EXPECT_TRUE(std::filesystem::exists(fileFor("AddScreenShot", body)));
}

}  // namespace
}  // namespace qv
