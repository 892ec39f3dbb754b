#include "core/api/Student.h"

#include "core/api/LenientDecoding.h"

namespace qv {

const JsonShape& Student::jsonShape() {
  static constexpr JsonField kFields[] = {
      {"name", &kScalarJson},
      {"username", &kScalarJson},
      {"classname", &kScalarJson},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<Student, DecodingError> Student::fromJson(const nlohmann::json& value) {
  using R = Result<Student, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  Student s;
  s.name = lenient::text(lenient::field(value, "name")).value_or("");
  s.username = lenient::text(lenient::field(value, "username")).value_or("");
  s.classname = lenient::text(lenient::field(value, "classname")).value_or("");
  return R::success(std::move(s));
}

nlohmann::ordered_json Student::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["username"] = username;
  j["classname"] = classname;
  return j;
}

}  // namespace qv
