#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/ExecutableContent.h"
#include "platform/linux/PackageFiles.h"

namespace qv::platform::identity {

// Which packaged program a process runs, told by the program file itself, so that a copy, a link or a
// renamed program is still the program it is:
// - the file at a path the package installed, as the kernel names the process's file: a process in our
//   mount namespace shows where its file is (or was, before an upgrade replaced it); one in a namespace
//   of its own may show any path, so there the file at that path must be its file;
// - a hard link to such a file (the same file on disk);
// - a copy: a file with the same size and build ID as a packaged one, and then the same SHA-256 of all
//   its bytes, so that no other program passes for it by copying its build ID.
// The packaged programs are the ELF files of the packages that install desktop entries, owned by the
// trusted owner and writable by nobody else. Each file's build ID and digest are read once per version
// (device, inode, size, change times); the digests and answers kept are bounded. Safe from any thread:
// callers wait while another reads.
class ProgramIdentityIndex {
 public:
  struct Options {
    uid_t trustedOwner = 0;                              // root: only the administrator installs packages
    std::uint64_t digestLimit = std::uint64_t{1} << 30;  // larger programs are known by their path only
  };

  ProgramIdentityIndex(packages::PackageDesktopIndex& packages, Options options);

  // The desktop-file ID of the packaged program that process `pid` runs; none when it runs none or its
  // program file cannot be read.
  std::optional<std::string> desktopIDOf(std::int64_t pid, const std::filesystem::path& proc);
  // The same for an open program file that the kernel names `path` for a process in our mount namespace
  // (`ownNamespace`) or another.
  std::optional<std::string> desktopIDOfFile(int fd, const std::string& path, bool ownNamespace);

 private:
  struct Program {
    std::string path;
    content::FileKey key;
  };

  void refresh();  // the rest with mutex_ held
  std::optional<std::string> packagedPathOf(int fd, const content::FileKey& key);
  bool sameContent(int fd, const content::FileKey& key, const Program& program);
  std::optional<content::Digest> digestOf(int fd, const content::FileKey& key);

  packages::PackageDesktopIndex& packages_;
  const Options options_;
  std::mutex mutex_;  // guards everything below
  std::uint64_t generation_ = 0;
  std::vector<Program> programs_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byInode_;
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>> bySizeAndBuildID_;
  std::map<content::FileKey, std::string> buildIDs_;  // of the packaged ELF files ("" for none)
  std::map<content::FileKey, std::optional<content::Digest>> digests_;
  std::map<content::FileKey, std::optional<std::string>> answers_;  // a process's file: packaged path
};

}  // namespace qv::platform::identity
