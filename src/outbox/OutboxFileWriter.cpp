#include "outbox/OutboxFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>


namespace qv {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failed close can be reported.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

OutboxFileWriter::Outcome failure(const char* step) {
  return OutboxFileWriter::Outcome::failure(std::string(step) + ": " + std::strerror(errno));
}

// A hidden name whose extension is not the outbox's, so a leftover is never listed as an outbox file.
std::filesystem::path temporaryPath(const std::filesystem::path& folder, const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  return folder / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                   std::to_string(counter.fetch_add(1)) + ".tmp");
}

// Durable write; to be replaced by the runtime's shared helper.
// Temporary file in the same folder, write all, fsync, rename into place, fsync the folder. Every failure
// removes the temporary file; the target is only ever replaced by a complete, synced file.
OutboxFileWriter::Outcome writeFileDurably(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::filesystem::path temporary;
  int fd = -1;
  // A leftover of an earlier process may hold a name; take the next one.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = temporaryPath(folder, path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  Fd file(fd);
  if (file.get() < 0) return failure("create");
  auto abandon = [&](const char* step) {
    const auto outcome = failure(step);
    ::unlink(temporary.c_str());
    return outcome;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return abandon("fsync");
  if (!file.close()) return abandon("close");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename");
  Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The file is in place but its name may not survive a power loss: report it, so the caller does not
  // count on the file; the complete file stays, as it is the request itself.
  if (directory.get() < 0) return failure("open folder");
  if (::fsync(directory.get()) != 0) return failure("fsync folder");
  return OutboxFileWriter::Outcome::success({});
}

class DurableWriter final : public OutboxFileWriter {
 public:
  Outcome write(const std::filesystem::path& path, std::string_view bytes) override {
    return writeFileDurably(path, bytes);
  }
};

}  // namespace

std::shared_ptr<OutboxFileWriter> OutboxFileWriter::durable() {
  return std::make_shared<DurableWriter>();
}

}  // namespace qv
