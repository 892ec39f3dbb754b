#include "core/api/SignInResponse.h"

#include "core/api/LenientDecoding.h"
#include "core/api/TextTrim.h"

namespace qv {

const JsonShape& SignInResponse::jsonShape() {
  static const JsonField kFields[] = {
      {"result", &kScalarJson},
      {"message", &kScalarJson},
      {"token", &kScalarJson},
      {"currentTime", &kScalarJson},
      {"student", &Student::jsonShape()},
      {"exam", &Exam::jsonShape()},
      {"clientConfiguration", &ClientConfiguration::jsonShape()},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<SignInResponse, DecodingError> SignInResponse::fromJson(const nlohmann::json& value, DateForm form) {
  using R = Result<SignInResponse, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  SignInResponse r;
  r.resultCode = lenient::integer(field(value, "result")).value_or(-1);
  r.result = fromNumber<SignInStatus>(r.resultCode).value_or(SignInStatus::unknowError);
  r.message = lenient::text(field(value, "message")).value_or("");
  r.token = lenient::text(field(value, "token")).value_or("");
  r.currentTime = lenient::date(field(value, "currentTime"), form);
  if (auto student = Student::fromJson(field(value, "student"))) r.student = std::move(student.value());
  if (auto exam = Exam::fromJson(field(value, "exam"), form)) {
    r.exam = std::move(exam.value());
    r.hasExam = true;
  }
  if (auto configuration = ClientConfiguration::fromJson(field(value, "clientConfiguration"))) {
    r.clientConfiguration = std::move(configuration.value());
  }
  return R::success(std::move(r));
}

nlohmann::ordered_json SignInResponse::toJson(DateForm form) const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["result"] = toNumber(result);
  j["message"] = message;
  j["token"] = token;
  if (currentTime) j["currentTime"] = encodeDate(*currentTime, form);
  j["student"] = student.toJson();
  j["exam"] = exam.toJson(form);
  j["clientConfiguration"] = clientConfiguration.toJson();
  j["resultCode"] = resultCode;
  j["hasExam"] = hasExam;
  return j;
}

std::string SignInResponse::failureText(std::string_view webSiteHost) const {
  if (result != SignInStatus::ok && result != SignInStatus::okAlreadySignedIn) {
    std::string text = trimmingWhitespaceAndNewlines(message);
    if (text.empty()) text = description(result, webSiteHost);
    return text + " (kode " + std::to_string(resultCode) + ")";
  }
  return std::string("Login-svaret fra Quorvantis-serveren var ufuldstændigt (") +
         (hasExam ? "token" : "prøve") + " mangler). Kontakt Quorvantis.";
}

}  // namespace qv
