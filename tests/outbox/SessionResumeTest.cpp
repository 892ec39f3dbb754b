#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/api/Exam.h"
#include "core/api/Student.h"
#include "outbox/OutboxTestSupport.h"
#include "outbox/SessionResume.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

Exam makeExam(Date begin, Date end) {
  Exam exam;
  exam.id = 7;
  exam.status = 1;
  exam.code = "MAT-A";
  exam.timeBegin = begin;
  exam.timeEnd = end;
  return exam;
}

Student makeStudent() {
  Student student;
  student.name = "Ada Jensen";
  student.username = "ada01";
  return student;
}

// Opens the session file with OpenSSL directly, apart from the program's own code: nonce, ciphertext, tag.
std::optional<std::string> openIndependently(const SealingKey& key, const std::string& box) {
  if (box.size() < 28) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(box.data());
  const int length = static_cast<int>(box.size() - 28);
  std::string plain(static_cast<std::size_t>(length), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + 12, length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + length)) ==
          1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

class SessionResumeTest : public test::OutboxFixture {
 protected:
  SessionResumeTest() { resume_->setCurrent(signIn()); }

  SignInResponse signIn() const {
    SignInResponse answer;
    answer.result = SignInStatus::ok;
    answer.resultCode = 0;
    answer.message = "Velkommen";
    answer.token = test::kSessionToken;
    answer.currentTime = Date(kStart - 10);
    answer.exam = makeExam(Date(kStart - 600), Date(kStart + 3600));
    answer.hasExam = true;
    answer.student = makeStudent();
    return answer;
  }

  std::shared_ptr<SessionResume> makeResume(std::shared_ptr<OfflineStore> store) {
    return std::make_shared<SessionResume>(
        SessionResume::Dependencies{[f = folder()] { return std::optional<std::filesystem::path>(f); },
                                    std::move(store), log_.get(), token_});
  }

  std::filesystem::path file() const { return folder() / SessionResume::kFileName; }
  bool hasFile() const { return std::filesystem::exists(file()); }

  std::shared_ptr<SessionResume> resume_ = makeResume(store_);
};

TEST_F(SessionResumeTest, SealedSessionResumesOnceWithinTheAgeAndTheIndependentCheckOpensIt) {
  const Date closedAt(kStart);
  ASSERT_TRUE(resume_->save(closedAt, Date(kStart + 3600)));
  ASSERT_TRUE(hasFile());
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto plain = openIndependently(test::testKey(), test::readFile(file()));
  ASSERT_TRUE(plain.has_value());
  const auto record = nlohmann::json::parse(*plain);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record["closedAt"].get<double>(), kStart);
  EXPECT_EQ(record["examEnd"].get<double>(), kStart + 3600);
  EXPECT_EQ(record["signIn"]["token"], test::kSessionToken);
  EXPECT_EQ(record["signIn"]["exam"]["timeEnd"].get<double>(), kStart + 3600);  // seconds since 2001
  EXPECT_EQ(plain->find("\"signIn\""), 1u);                                     // the keys in their order

  const auto taken = resume_->take(Date(kStart + 30));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->closedAt, closedAt);
  EXPECT_EQ(taken->signIn.token, test::kSessionToken);
  EXPECT_EQ(taken->signIn.student.username, "ada01");
  EXPECT_TRUE(taken->signIn.hasExam);
  EXPECT_EQ(taken->signIn.exam.timeBegin, Date(kStart - 600));
  EXPECT_FALSE(hasFile());

  const auto before = logText();
  EXPECT_FALSE(resume_->take(Date(kStart + 31)).has_value());
  EXPECT_EQ(logText(), before);  // a missing file is the normal case
}

TEST_F(SessionResumeTest, AFileTooOldFromAheadOrOfAnEndedExamIsRefusedWithItsLineAndDeleted) {
  struct Case {
    const char* name;
    double launchAfterClose;
    double examEndAfterClose;
    std::function<void(SignInResponse&)> change;
    const char* line;  // none: resumed
  };
  const char* ended = "Prøven i sessionsfilen er slut; almindelig opstart";
  const std::vector<Case> cases = {
      {"30 s", 30, 3600, nullptr, nullptr},
      {"180 s", 180, 3600, nullptr, nullptr},
      {"181 s", 181, 3600, nullptr, "Sessionsfilen er 181 sek. gammel (grænse 180 sek.); almindelig opstart"},
      {"181.9 s", 181.9, 3600, nullptr,
       "Sessionsfilen er 181 sek. gammel (grænse 180 sek.); almindelig opstart"},
      {"closed 3 s after the launch", -3, 3600, nullptr, nullptr},
      {"closed 6 s after the launch", -6, 3600, nullptr,
       "Sessionsfilen er -6 sek. gammel (grænse 180 sek.); almindelig opstart"},
      {"the exam ends at the launch", 30, 30, nullptr, ended},
      {"the exam is over", 30, 3600, [](SignInResponse& s) { s.result = SignInStatus::examIsOver; }, ended},
      {"already signed in", 30, 3600, [](SignInResponse& s) { s.result = SignInStatus::okAlreadySignedIn; },
       nullptr},
      {"a token that is no UUID", 30, 3600, [](SignInResponse& s) { s.token = "abc"; }, ended},
      {"no exam", 30, 3600,
       [](SignInResponse& s) {
         s.exam = Exam::missing();
         s.hasExam = false;
       },
       ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = signIn();
    if (c.change) c.change(answer);
    resume_->setCurrent(answer);
    ASSERT_TRUE(resume_->save(Date(kStart), Date(kStart + c.examEndAfterClose)));
    const auto taken = resume_->take(Date(kStart + c.launchAfterClose));
    EXPECT_EQ(taken.has_value(), c.line == nullptr);
    if (c.line) {
      EXPECT_THAT(logText(), HasSubstr(c.line));
    }
    EXPECT_FALSE(hasFile());
  }
}

TEST_F(SessionResumeTest, AFileThatCannotBeOpenedIsDeletedWithItsWarning) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"sealed under another key",
       [&] {
         auto other = makeResume(makeStore(nullptr, test::testKey(8)));
         other->setCurrent(signIn());
         ASSERT_TRUE(other->save(Date(kStart), Date(kStart + 60)));
       }},
      {"damaged", [&] { std::ofstream(file()) << "not a sealed box at all, just some bytes"; }},
      {"sealed but not the record",
       [&] { std::ofstream(file(), std::ios::binary) << *store_->seal(R"({"signIn":{},"closedAt":"x"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder());
    c.write();
    ASSERT_TRUE(hasFile());
    EXPECT_FALSE(resume_->take(Date(kStart + 10)).has_value());
    EXPECT_FALSE(hasFile());
  }
  std::size_t warnings = 0;
  const std::string text = logText();
  for (auto at = text.find("Sessionsfilen kunne ikke læses; almindelig opstart"); at != std::string::npos;
       at = text.find("Sessionsfilen kunne ikke læses; almindelig opstart", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, cases.size());
}

TEST_F(SessionResumeTest, SaveRefusesSilentlyWithoutASignInATokenOrAnEndAfterTheClose) {
  struct Case {
    const char* name;
    bool current;
    const char* token;
    std::optional<Date> examEnd;
  };
  const std::vector<Case> cases = {
      {"no sign-in kept", false, test::kSessionToken, Date(kStart + 60)},
      {"no session token", true, "", Date(kStart + 60)},
      {"the end at the close", true, test::kSessionToken, Date(kStart)},
      {"no end", true, test::kSessionToken, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resume = makeResume(store_);
    if (c.current) resume->setCurrent(signIn());
    token_->setValue(c.token);
    const auto before = logText();
    EXPECT_FALSE(resume->save(Date(kStart), c.examEnd));
    EXPECT_FALSE(hasFile());
    EXPECT_EQ(logText(), before);
  }
}

TEST_F(SessionResumeTest, ASecondSaveReplacesTheFirstAndAWriteFailureIsLogged) {
  ASSERT_TRUE(resume_->save(Date(kStart), Date(kStart + 60)));
  ASSERT_TRUE(resume_->save(Date(kStart + 5), Date(kStart + 60)));
  const auto taken = resume_->take(Date(kStart + 10));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->closedAt, Date(kStart + 5));

  // The storage folder's place is taken by a file: the folder cannot be made.
  std::filesystem::remove_all(folder());
  std::ofstream(folder()) << "x";
  EXPECT_FALSE(resume_->save(Date(kStart), Date(kStart + 60)));
  EXPECT_THAT(logText(), HasSubstr("Sessionsfilen kunne ikke gemmes: "));
}

}  // namespace
}  // namespace qv
