#include "platform/linux/ExecutableContent.h"

#include <elf.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qv::platform::content {
namespace {

constexpr std::size_t kMaxProgramHeaders = 512;
constexpr std::uint64_t kMaxNoteSegment = 64 * 1024;
constexpr std::size_t kMaxBuildID = 64;
constexpr std::size_t kChunk = 1 << 20;

// Exactly `length` bytes at `offset`; false on a short file or an error.
bool readAt(int fd, void* into, std::size_t length, std::uint64_t offset) {
  auto* out = static_cast<char*>(into);
  while (length > 0) {
    const ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

constexpr unsigned char kOwnByteOrder =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

std::uint64_t aligned4(std::uint64_t n) {
  return (n + 3) & ~std::uint64_t{3};
}

// The build ID in one note segment's bytes.
std::optional<std::string> buildIDInNotes(const std::vector<char>& notes) {
  std::uint64_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    // 32- and 64-bit notes share one header layout of three 32-bit words.
    Elf64_Nhdr header{};
    std::memcpy(&header, notes.data() + at, sizeof header);
    at += sizeof header;
    const std::uint64_t nameEnd = at + aligned4(header.n_namesz);
    const std::uint64_t descEnd = nameEnd + aligned4(header.n_descsz);
    if (nameEnd > notes.size() || descEnd > notes.size()) return std::nullopt;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(notes.data() + at, "GNU", 4) == 0 && header.n_descsz > 0 &&
        header.n_descsz <= kMaxBuildID) {
      return std::string(notes.data() + nameEnd, header.n_descsz);
    }
    at = descEnd;
  }
  return std::nullopt;
}

template <class Ehdr, class Phdr>
std::optional<std::string> buildIDOf(int fd) {
  Ehdr header{};
  if (!readAt(fd, &header, sizeof header, 0)) return std::nullopt;
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders) {
    return std::nullopt;
  }
  std::vector<Phdr> segments(header.e_phnum);
  if (!readAt(fd, segments.data(), segments.size() * sizeof(Phdr), header.e_phoff)) return std::nullopt;
  for (const Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_filesz == 0 || segment.p_filesz > kMaxNoteSegment) continue;
    std::vector<char> notes(static_cast<std::size_t>(segment.p_filesz));
    if (!readAt(fd, notes.data(), notes.size(), segment.p_offset)) continue;
    if (auto id = buildIDInNotes(notes)) return id;
  }
  return std::nullopt;
}

// ELFCLASS32 or ELFCLASS64 for an ELF file of this machine's byte order; none for anything else.
std::optional<unsigned char> elfClass(int fd) {
  unsigned char ident[EI_NIDENT] = {};
  if (!readAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != kOwnByteOrder || (ident[EI_CLASS] != ELFCLASS64 && ident[EI_CLASS] != ELFCLASS32)) {
    return std::nullopt;
  }
  return ident[EI_CLASS];
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<FileKey> keyOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return FileKey{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                 static_cast<std::uint64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

bool isElf(int fd) {
  return elfClass(fd).has_value();
}

std::optional<std::string> buildID(int fd) {
  const auto elf = elfClass(fd);
  if (!elf) return std::nullopt;
  return *elf == ELFCLASS64 ? buildIDOf<Elf64_Ehdr, Elf64_Phdr>(fd) : buildIDOf<Elf32_Ehdr, Elf32_Phdr>(fd);
}

std::optional<Digest> sha256(int fd, std::uint64_t size, std::uint64_t limit) {
  if (size > limit) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(size, 1))));
  for (std::uint64_t at = 0; at < size;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    if (!readAt(fd, buffer.data(), length, at)) return std::nullopt;
    if (EVP_DigestUpdate(context.get(), buffer.data(), length) != 1) return std::nullopt;
    at += length;
  }
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace qv::platform::content
