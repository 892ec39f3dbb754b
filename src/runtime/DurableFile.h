#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/Result.h"

namespace qv {

// Replaces the file at `path` with `bytes` so that a reader, a crash or a power cut sees either the old
// or the new contents: a new file beside it (created with `mode`), written in full and synced, renamed
// over it, and the folder synced. On failure no temporary file is left, the old file is untouched
// (unless only the last folder sync failed), and the error names the file and the system's reason.
Result<std::monostate, std::string> writeFileDurably(const std::filesystem::path& path,
                                                     std::string_view bytes, mode_t mode = 0600);

// Whether `fileName` has the form of the temporary file that writeFileDurably() makes beside its target
// (".NAME.PROCESS.COUNTER.tmp"), which a crash in the middle of a write leaves behind.
bool isDurableWriteTemporary(std::string_view fileName);

}  // namespace qv
