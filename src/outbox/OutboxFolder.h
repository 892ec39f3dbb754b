#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/BoundedRead.h"
#include "runtime/Date.h"
#include "runtime/Result.h"

namespace qv::outbox_folder {

// The file's creation time, else its modification time (some file systems keep no creation time); none
// when the file cannot be examined.
std::optional<Date> creationDate(const std::filesystem::path& path);

// What one statx call tells about a file (links not followed).
struct FileStatus {
  std::optional<Date> created;  // as creationDate()
  std::uint64_t size = 0;
  bool regular = false;
};
std::optional<FileStatus> fileStatus(const std::filesystem::path& path);

// Regular files directly in `folder` whose extension is exactly `extension`, in listing order, each
// with its status; empty when the folder cannot be listed.
struct ListedFile {
  std::filesystem::path path;
  FileStatus status;
};
std::vector<ListedFile> listedFiles(const std::filesystem::path& folder, std::string_view extension);

// Regular files directly in `folder` (hidden ones included) whose extension is exactly `extension`, oldest
// creation first (stable; no date counts as the distant past). Empty when there is no folder or it cannot
// be listed.
std::vector<std::filesystem::path> sortedFiles(const std::optional<std::filesystem::path>& folder,
                                               std::string_view extension);
// The "dat" and "log" files directly in the folder's "Outbox" subfolder, in listing order.
std::vector<std::filesystem::path> legacyOutboxFiles(const std::optional<std::filesystem::path>& folder);
// The "dat" files directly in the folder plus the legacyOutboxFiles().
std::size_t legacyFileCount(const std::optional<std::filesystem::path>& folder);

inline constexpr std::string_view kTooLarge = kTooLargeReason;

// Reads a whole regular file (symbolic links are not followed) of at most `maxBytes`; the error names the
// reason (kTooLarge, or the system's description).
Result<std::string, std::string> readBounded(const std::filesystem::path& path, std::size_t maxBytes);

// Deletes a file; false when it could not be deleted (a missing file counts as deleted).
bool removeFile(const std::filesystem::path& path);

// Bounds on what removeEntryAt() walks through in a folder.
inline constexpr int kMaxRemovalDepth = 16;
inline constexpr int kMaxRemovalEntries = 10000;

// The names in the folder open as `folder` (without "." and ".."), in listing order; none when it cannot be
// listed or holds more than `limit` entries.
std::optional<std::vector<std::string>> entryNames(int folder, std::size_t limit);

// Deletes the entry `name` of the folder open as `parent` and never follows a link: a link, FIFO or file goes
// itself, a folder with what it holds (links inside are removed as links), within kMaxRemovalDepth levels
// and kMaxRemovalEntries entries. A missing entry counts as deleted; on failure `error` names the reason.
bool removeEntryAt(int parent, const std::string& name, std::string& error);

}  // namespace qv::outbox_folder
