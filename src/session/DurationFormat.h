#pragma once

#include <optional>
#include <string>

namespace qv {

enum class DurationUnits { hoursMinutes, hoursMinutesSeconds };

// A duration in positional form with zero-padded units: "HH:MM" or "HH:MM:SS" (hours grow beyond two
// digits when needed). Smaller parts are cut off, not rounded. None for a value that is not finite or
// too large to count in whole seconds.
std::optional<std::string> formatPositionalDuration(double seconds, DurationUnits units);

}  // namespace qv
