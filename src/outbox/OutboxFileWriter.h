#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/Result.h"

namespace qv {

// How the outbox puts a file on disk. The real writer is durable; tests put a fault-injecting one here.
class OutboxFileWriter {
 public:
  using Outcome = Result<std::monostate, std::string>;

  virtual ~OutboxFileWriter() = default;
  // Places `bytes` at `path` (whose folder exists) so that, once this returns success, the file survives a
  // crash or power loss. On failure nothing is left behind and `path` is unchanged, except when only the
  // folder's sync after the rename failed: the new file is in place then. The error says which step
  // failed and why.
  virtual Outcome write(const std::filesystem::path& path, std::string_view bytes) = 0;

  static std::shared_ptr<OutboxFileWriter> durable();
};

}  // namespace qv
