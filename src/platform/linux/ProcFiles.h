#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Date.h"

// What the platform layer reads of other processes under /proc. Every process may change or vanish
// between two reads, and what it shows there (its name, its cgroup) is its own choice: each read is
// bounded and every answer may be missing.
namespace qv::platform::procfs {

// The kernel's largest process number (PID_MAX_LIMIT on 64-bit systems).
inline constexpr std::int64_t kMaxPid = 4194304;

// A decimal number and nothing else (a process number, a socket inode); none for anything more or less.
std::optional<std::uint64_t> parseNumber(std::string_view text);
// At most `limit` bytes of a file; none when it cannot be opened or read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit);

// Field 22 (start time in clock ticks since boot) of a /proc/PID/stat text. The name in field 2 may
// hold blanks and parentheses, so the fields are counted after the last ')'.
std::optional<std::uint64_t> startTicks(std::string_view stat);
// "btime" (boot time, seconds since 1970) of a /proc/stat text.
std::optional<std::uint64_t> bootTime(std::string_view stat);
// The Flatpak application ID named by a /proc/PID/cgroup text ("app-flatpak-<ID>-<n>.scope"); none when
// the process does not run in a Flatpak sandbox or the ID is not well formed.
std::optional<std::string> flatpakID(std::string_view cgroup);

// The process's start time: its start in ticks after boot plus the boot time; none when unreadable.
std::optional<Date> processStartTime(std::int64_t pid, const std::filesystem::path& proc = "/proc");
// The program file the process runs, as the kernel names it (its exe link); none when unreadable (another
// user's process) or not an absolute path.
std::optional<std::string> executablePath(std::int64_t pid, const std::filesystem::path& proc = "/proc");
// True when the process sees another file system than ours (a sandbox such as Flatpak's); false when it
// is the same or cannot be told.
bool inOtherMountNamespace(std::int64_t pid, const std::filesystem::path& proc = "/proc");
// The file name of the program the process runs (from its exe link, else its comm); none when unreadable.
std::optional<std::string> executableName(std::int64_t pid, const std::filesystem::path& proc = "/proc");
// True when `pid` is a plausible process number that exists now.
bool processExists(std::int64_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace qv::platform::procfs
