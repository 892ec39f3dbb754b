#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

// What an open program file is, told by its content rather than its name or place: the file's identity
// on disk, the build ID its linker wrote into it, and a digest of all its bytes. Every read is bounded.
namespace qv::platform::content {

// One version of one file: any change of its content moves its change time, which no user can set.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

using Digest = std::array<unsigned char, 32>;

// The key of an open regular file; none for anything else.
std::optional<FileKey> keyOf(int fd);

// True when the open file starts like an ELF file of this machine's byte order.
bool isElf(int fd);

// The GNU build ID note of an open ELF file, as raw bytes; none when it is no ELF file of this machine's
// byte order or carries no such note. Reads the headers and the note segments only (a few KiB).
std::optional<std::string> buildID(int fd);

// SHA-256 of the first `size` bytes of an open file; none when it cannot read them all or `size` is
// above `limit`.
std::optional<Digest> sha256(int fd, std::uint64_t size, std::uint64_t limit);

}  // namespace qv::platform::content
