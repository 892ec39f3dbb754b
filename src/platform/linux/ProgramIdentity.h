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

#include "platform/linux/DesktopEntries.h"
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
// The known programs are the ELF files of the packages that install desktop entries, then those outside
// the system's own program folders (under /opt or /usr/local) that exactly one of the system's desktop
// entries starts; each owned by the trusted owner and writable by nobody else. Each file's build ID and
// digest are read once per version (device, inode, size, change times); the digests and answers kept are
// bounded. Safe from any thread: callers wait while another reads.
class ProgramIdentityIndex {
 public:
  struct Options {
    uid_t trustedOwner = 0;                              // root: only the administrator installs packages
    std::uint64_t digestLimit = std::uint64_t{1} << 30;  // larger programs are known by their path only
  };

  // `entries` may be null: then only the packages' programs are known.
  ProgramIdentityIndex(packages::PackageDesktopIndex& packages, desktop::DesktopEntryIndex* entries,
                       Options options);

  // The desktop-file ID of the known program that process `pid` runs; none when it runs none or its
  // program file cannot be read.
  std::optional<std::string> desktopIDOf(std::int64_t pid, const std::filesystem::path& proc);
  // The same for an open program file that the kernel names `path` for a process in our mount namespace
  // (`ownNamespace`) or another.
  std::optional<std::string> desktopIDOfFile(int fd, const std::string& path, bool ownNamespace);
  // A number that changes whenever the known programs do: an answer for a process whose program file is
  // the same stays right while it stays the same.
  std::uint64_t generation();

 private:
  struct Program {
    std::string path;
    content::FileKey key;
    std::string entryID;  // the desktop entry that starts it; empty for a package's program
  };

  void refresh();  // the rest with mutex_ held
  void addProgram(std::string path, std::string entryID, std::vector<Program>& programs,
                  std::map<content::FileKey, std::string>& buildIDs);
  std::optional<std::size_t> programOf(int fd, const content::FileKey& key);
  std::optional<std::string> idOf(const Program& program);
  bool sameContent(int fd, const content::FileKey& key, const Program& program);
  std::optional<content::Digest> digestOf(int fd, const content::FileKey& key);

  packages::PackageDesktopIndex& packages_;
  desktop::DesktopEntryIndex* const entries_;
  const Options options_;
  std::mutex mutex_;              // guards everything below
  std::uint64_t generation_ = 0;  // of the package lists read
  std::uint64_t changes_ = 0;     // of the known programs
  std::vector<std::string> packagedFiles_;
  std::vector<std::pair<std::string, std::string>> entryPrograms_;
  std::optional<double> entriesReadAt_;  // uptime
  std::vector<Program> programs_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byInode_;
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>> bySizeAndBuildID_;
  std::map<content::FileKey, std::string> buildIDs_;  // of the packaged ELF files ("" for none)
  std::map<content::FileKey, std::optional<content::Digest>> digests_;
  std::map<content::FileKey, std::optional<std::string>> answers_;  // a process's file: its ID
};

}  // namespace qv::platform::identity
