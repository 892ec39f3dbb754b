#include "core/api/RequirementResponse.h"

#include "core/api/LenientDecoding.h"

namespace qv {
const JsonShape& RequirementResponse::Requirement::jsonShape() {
  static constexpr JsonField kFields[] = {
      {"operatingSystems", &kTextListJson},
      {"minimumClientVersion", &kScalarJson},
      {"minimumHarddiskSpace", &kScalarJson},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<RequirementResponse::Requirement, DecodingError> RequirementResponse::Requirement::fromJson(
    const nlohmann::json& value) {
  using R = Result<Requirement, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  Requirement r;
  r.operatingSystems =
      lenient::textList(field(value, "operatingSystems")).value_or(std::vector<std::string>{});
  r.minimumClientVersion = lenient::text(field(value, "minimumClientVersion"));
  r.minimumHarddiskSpace = lenient::integerOrDecimalText(field(value, "minimumHarddiskSpace"));
  return R::success(std::move(r));
}

const JsonShape& RequirementResponse::jsonShape() {
  static const JsonField kFields[] = {
      {"result", &kScalarJson},
      {"requirement", &Requirement::jsonShape()},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<RequirementResponse, DecodingError> RequirementResponse::fromJson(const nlohmann::json& value) {
  using R = Result<RequirementResponse, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  RequirementResponse r;
  r.result = lenient::integer(field(value, "result")).value_or(-1);
  if (auto requirement = Requirement::fromJson(field(value, "requirement"))) {
    r.requirement = std::move(requirement.value());
  }
  return R::success(std::move(r));
}

}  // namespace qv
