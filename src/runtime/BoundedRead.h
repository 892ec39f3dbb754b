#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/Result.h"

namespace qv {

enum class ReadFault { cannotRead, notAFile, tooLarge };

struct ReadFailure {
  ReadFault fault;
  std::string reason;  // the system's description, kNotAFileReason or kTooLargeReason
};

inline constexpr std::string_view kNotAFileReason = "not a regular file";
inline constexpr std::string_view kTooLargeReason = "too large";

enum class FileLinks { follow, refuse };

// Reads a whole regular file of at most `maxBytes`. The file is opened non-blocking, so a FIFO without a
// writer or a device cannot hold the caller, and judged by what was opened; with FileLinks::refuse a link
// in the file's own place is not followed. Reads at most one byte past the limit, so a growing file is
// noticed.
Result<std::string, ReadFailure> readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes,
                                                 FileLinks links);

}  // namespace qv
