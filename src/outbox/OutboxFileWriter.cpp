#include "outbox/OutboxFileWriter.h"

#include "runtime/DurableFile.h"

namespace qv {
namespace {

// The shared durable write: its temporary names are hidden and end in ".tmp", so a leftover is never
// listed as an outbox file.
class DurableWriter final : public OutboxFileWriter {
 public:
  Outcome write(const std::filesystem::path& path, std::string_view bytes) override {
    return writeFileDurably(path, bytes, 0600);
  }
};

}  // namespace

std::shared_ptr<OutboxFileWriter> OutboxFileWriter::durable() {
  return std::make_shared<DurableWriter>();
}

}  // namespace qv
