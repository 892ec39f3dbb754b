#include "core/api/ExamInformationResponse.h"

#include "core/api/LenientDecoding.h"

namespace qv {

const JsonShape& ExamInformationResponse::jsonShape() {
  static const JsonField kFields[] = {
      {"result", &kScalarJson},
      {"currentTime", &kScalarJson},
      {"message", &kScalarJson},
      {"student", &Student::jsonShape()},
      {"exam", &Exam::jsonShape()},
      {"disableOfflineFiles", &kScalarJson},
      {"disableClientUpload", &kScalarJson},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<ExamInformationResponse, DecodingError> ExamInformationResponse::fromJson(const nlohmann::json& value,
                                                                                 DateForm form) {
  using R = Result<ExamInformationResponse, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  ExamInformationResponse r;
  r.result = lenient::integer(field(value, "result")).value_or(-1);
  r.currentTime = lenient::date(field(value, "currentTime"), form);
  r.message = lenient::text(field(value, "message")).value_or("");
  if (auto student = Student::fromJson(field(value, "student"))) r.student = std::move(student.value());
  if (auto exam = Exam::fromJson(field(value, "exam"), form)) r.exam = std::move(exam.value());
  r.disableOfflineFiles = lenient::boolean(field(value, "disableOfflineFiles")).value_or(false);
  r.disableClientUpload = lenient::boolean(field(value, "disableClientUpload")).value_or(false);
  return R::success(std::move(r));
}

}  // namespace qv
