#include "core/LoggerUtil.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxFileFormat.h"
#include "outbox/OutboxFolder.h"
#include "runtime/Fatal.h"

// Saving a request into the outbox, and discarding it.
namespace qv {

bool OfflineStore::save(const URLRequest& request) {
  const auto admission = admission_.admitted(request);
  if (!admission) return false;
  return io_->syncResult([&] { return write(admission->endpoint, request.body->view(), admission->facts); });
}

void OfflineStore::saveLater(URLRequest request, std::function<void(bool stored)> done) {
  // Decided now, while the switches and the exam window are those of the moment the send failed (a quit
  // may wipe the window right after); only the disk work waits for the queue.
  auto admission = admission_.admitted(request);
  if (!admission) {
    if (done) done(false);
    return;
  }
  const std::size_t bytes = request.body->size();
  if (pendingBytes_.fetch_add(bytes) + bytes > deps_.maxPendingBytes) {
    // The disk keeps up with nothing: hold no more in memory, wait for this write like save() does.
    bool stored = false;
    io_->sync([&] { stored = write(admission->endpoint, request.body->view(), admission->facts); });
    pendingBytes_ -= bytes;
    if (done) done(stored);
    return;
  }
  io_->async(
      [this, bytes, request = std::move(request), admission = std::move(*admission), done = std::move(done)] {
        const bool stored = write(admission.endpoint, request.body->view(), admission.facts);
        pendingBytes_ -= bytes;
        if (done) done(stored);
      });
}

bool OfflineStore::drain(double seconds) {
  return io_->drain(seconds);
}

void OfflineStore::discard(const URLRequest& request) {
  const auto canonical = request.storedCallName();
  if (!canonical || !request.body) return;
  io_->sync([&] {
    const auto where = indexedFolder();
    if (!where) return;
    const std::string name = fileName(*canonical, request.body->view());
    (void)outbox_folder::removeFile(*where / name);
    unindex(name);
  });
}

bool OfflineStore::isStoredAs(const std::filesystem::path& file, const std::string& endpoint,
                              std::string_view body) {
  auto bytes = outbox_folder::readBounded(file, kMaxFileBytes);
  if (!bytes) return false;
  const auto stored = outbox_format::open(key(), std::move(bytes.value()));
  return stored && stored->endpoint == endpoint && stored->body == body;
}

bool OfflineStore::write(const std::string& endpoint, std::string_view body, const BodyFacts& facts) {
  QV_CHECK_ON_QUEUE(*io_);
  auto fail = [&](const std::string& reason) {
    logger().write("Offline: " + endpoint + " kunne ikke gemmes (" + reason + ")", LogLevel::warning, 0);
    return false;
  };
  const auto where = indexedFolder();
  if (!where) return fail("ingen lagermappe");
  const std::string name = fileName(endpoint, body);
  const std::filesystem::path file = *where / name;
  auto remember = [&] {
    if (const auto status = outbox_folder::fileStatus(file); status && status->regular) {
      if (!entries_.contains(name) || entries_[name].size != status->size) indexFile(name, *status);
      auto& entry = entries_[name];
      entry.unreadableSince.reset();
      entry.endpoint = endpoint;
      entry.facts = facts;
    }
    return true;
  };
  // An existing file that does not open as this request (damaged, or sealed elsewhere) is replaced:
  // it cannot be sent as it is, and the new one carries the same request. One this process wrote or read
  // is taken as it is: its name is the digest of the request.
  if (const auto status = outbox_folder::fileStatus(file); status && status->regular) {
    const auto known = entries_.find(name);
    if (known != entries_.end() && known->second.endpoint == endpoint && known->second.size == status->size)
      return true;
    if (isStoredAs(file, endpoint, body)) return remember();
  }

  std::error_code error;
  std::filesystem::create_directories(*where, error);
  if (error) return fail(error.message());
  const auto bytes = outbox_format::seal(key(), endpoint, body);
  if (!bytes) return fail("kryptering mislykkedes");
  if (bytes->size() > kMaxFileBytes) return fail("for stor");
  const auto written = deps_.writer->write(file, *bytes);
  if (!written) {
    // A step after the rename (the folder's sync) can fail with the file already in place: the request
    // is stored then, only less safe from a power cut, and will be sent like any other.
    if (!isStoredAs(file, endpoint, body)) return fail(written.error());
    logger().write("Offline: " + endpoint + " gemt, men ikke sikret på disken (" + written.error() + ")",
                   LogLevel::warning, 0);
  }
  logger().write("Offline: " + endpoint + " gemt krypteret til senere afsendelse", LogLevel::info, 0);
  // A new file sorts by its own creation, after those already there.
  unindex(name);
  return remember();
}

}  // namespace qv
