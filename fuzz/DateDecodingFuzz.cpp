// Backend date texts from untrusted bytes, and the writing of any date as text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/api/DateDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto date = qv::decodeBackendDate(text)) {
    QV_FUZZ_CHECK(std::isfinite(date->seconds));
    // Every decoded date is written and read back exactly.
    const std::string written = qv::encodeBackendDate(*date);
    const auto back = qv::decodeBackendDate(written);
    QV_FUZZ_CHECK(back.has_value());
    QV_FUZZ_CHECK(back->seconds == date->seconds);
    QV_FUZZ_CHECK(qv::encodeBackendDate(*back) == written);
  }

  // Any eight bytes as a date, NaN and infinities included: written as a text that reads back.
  if (size >= sizeof(double)) {
    double seconds = 0;
    std::memcpy(&seconds, data, sizeof seconds);
    const std::string written = qv::encodeBackendDate(qv::Date(seconds));
    QV_FUZZ_CHECK(qv::decodeBackendDate(written).has_value());
    const auto asNumber = qv::decodeDate(qv::encodeDate(qv::Date(seconds), qv::DateForm::referenceSeconds),
                                         qv::DateForm::referenceSeconds);
    QV_FUZZ_CHECK(asNumber.ok() == std::isfinite(seconds));
  }
  return 0;
}
