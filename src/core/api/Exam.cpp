#include "core/api/Exam.h"

#include "core/api/LenientDecoding.h"

namespace qv {
namespace {

Result<Date, DecodingError> requiredDate(const nlohmann::json& object, const char* key, DateForm form) {
  using R = Result<Date, DecodingError>;
  if (!object.contains(key))
    return R::failure(DecodingError::keyNotFound(std::string("No value for ") + key));
  const nlohmann::json& value = object.at(key);
  if (value.is_null()) return R::failure(DecodingError::valueNotFound(std::string("Null value for ") + key));
  return decodeDate(value, form);
}

}  // namespace

const Exam& Exam::missing() {
  static const Exam kMissing;
  return kMissing;
}

const JsonShape& Exam::jsonShape() {
  static constexpr JsonField kFields[] = {
      {"id", &kScalarJson},
      {"status", &kScalarJson},
      {"code", &kScalarJson},
      {"description", &kScalarJson},
      {"timeBegin", &kScalarJson},
      {"timeEnd", &kScalarJson},
      {"studentTimeExt", &kScalarJson},
      {"timeEndExt", &kScalarJson},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<Exam, DecodingError> Exam::fromJson(const nlohmann::json& value, DateForm form) {
  using R = Result<Exam, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  Exam e;
  e.id = lenient::integer(field(value, "id")).value_or(0);
  e.status = lenient::integer(field(value, "status")).value_or(0);
  e.code = lenient::text(field(value, "code")).value_or("");
  e.description = lenient::text(field(value, "description")).value_or("");
  auto begin = requiredDate(value, "timeBegin", form);
  if (!begin) return R::failure(std::move(begin.error()));
  e.timeBegin = begin.value();
  auto end = requiredDate(value, "timeEnd", form);
  if (!end) return R::failure(std::move(end.error()));
  e.timeEnd = end.value();
  e.studentTimeExt = lenient::integer(field(value, "studentTimeExt")).value_or(0);
  e.timeEndExt = lenient::integer(field(value, "timeEndExt")).value_or(0);
  return R::success(std::move(e));
}

nlohmann::ordered_json Exam::toJson(DateForm form) const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["status"] = status;
  j["code"] = code;
  j["description"] = description;
  j["timeBegin"] = encodeDate(timeBegin, form);
  j["timeEnd"] = encodeDate(timeEnd, form);
  j["studentTimeExt"] = studentTimeExt;
  j["timeEndExt"] = timeEndExt;
  return j;
}

}  // namespace qv
