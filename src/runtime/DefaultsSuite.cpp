#include "runtime/DefaultsSuite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "runtime/DurableFile.h"

namespace qv {

namespace fs = std::filesystem;

struct DefaultsSuite::Store {
  std::string name;
  fs::path path;
  mutable std::mutex mutex;
  nlohmann::json values = nlohmann::json::object();  // guarded by mutex

  void load() {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // A damaged file counts as empty: the next change rewrites it.
    nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) values = std::move(parsed);
  }

  // Writes the whole store through writeFileDurably, so a reader (or a crash) sees either the old or the
  // new contents. Returns what went wrong, naming the file and the reason but never a value.
  std::optional<std::string> saveLocked() const {
    const fs::path folder = path.parent_path();
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create the folder " + folder.string() + ": " + std::generic_category().message(errno);
    }
    const std::string text = values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    auto written = writeFileDurably(path, text, 0600);
    if (!written.ok()) return std::move(written.error());
    return std::nullopt;
  }
};

fs::path DefaultsFolder::location(const char* configHome, const std::optional<fs::path>& home) {
  if (configHome && *configHome == '/') return fs::path(configHome) / "quorvantis";
  if (home) return *home / ".config" / "quorvantis";
  return fs::path("/tmp") / "quorvantis";
}

std::shared_ptr<DefaultsFolder> DefaultsFolder::make(fs::path folder) {
  return std::shared_ptr<DefaultsFolder>(new DefaultsFolder(std::move(folder)));
}

std::shared_ptr<DefaultsSuite> DefaultsFolder::suite(const std::string& suiteName,
                                                     DefaultsSuite::WriteFailureReporter reporter) {
  std::shared_ptr<DefaultsSuite::Store> store;
  {
    std::lock_guard lock(mutex_);
    auto& slot = stores_[suiteName];
    if (!slot) {
      slot = std::make_shared<DefaultsSuite::Store>();
      slot->name = suiteName;
      slot->path = folder_ / (suiteName + ".json");
      slot->load();
    }
    store = slot;
  }
  return std::shared_ptr<DefaultsSuite>(new DefaultsSuite(std::move(store), std::move(reporter)));
}

DefaultsSuite::DefaultsSuite(std::shared_ptr<Store> store, WriteFailureReporter reporter)
    : store_(std::move(store)), reporter_(std::move(reporter)) {}

// Outside the store's lock: the reporter (the log) may take locks of its own.
void DefaultsSuite::reportWriteFailure(const std::optional<std::string>& failure) const {
  if (!failure) return;
  const std::string message = "Defaults suite \"" + store_->name + "\" not saved: " + *failure;
  if (reporter_) {
    reporter_(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

DefaultsSuite::~DefaultsSuite() = default;

const std::string& DefaultsSuite::suiteName() const {
  return store_->name;
}

fs::path DefaultsSuite::filePath() const {
  return store_->path;
}

std::optional<nlohmann::json> DefaultsSuite::object(const std::string& key) const {
  std::lock_guard lock(store_->mutex);
  auto found = store_->values.find(key);
  if (found == store_->values.end()) return std::nullopt;
  return *found;
}

std::optional<std::int64_t> DefaultsSuite::integer(const std::string& key) const {
  auto value = object(key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Whole numbers only, within range (2^63 itself does not fit).
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<double> DefaultsSuite::number(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> DefaultsSuite::boolean(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> DefaultsSuite::string(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void DefaultsSuite::set(const std::string& key, nlohmann::json value) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(store_->mutex);
    store_->values[key] = std::move(value);
    failure = store_->saveLocked();
  }
  reportWriteFailure(failure);
}

void DefaultsSuite::remove(const std::string& key) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(store_->mutex);
    if (store_->values.erase(key) == 0) return;
    failure = store_->saveLocked();
  }
  reportWriteFailure(failure);
}

void DefaultsSuite::apply(std::vector<std::pair<std::string, std::optional<nlohmann::json>>> changes) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(store_->mutex);
    for (auto& [key, value] : changes) {
      if (value) {
        store_->values[key] = std::move(*value);
      } else {
        store_->values.erase(key);
      }
    }
    failure = store_->saveLocked();
  }
  reportWriteFailure(failure);
}

void DefaultsSuite::wipe() {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(store_->mutex);
    store_->values = nlohmann::json::object();
    std::error_code error;
    fs::remove(store_->path, error);
    // A file already gone is wiped; anything else leaves the old values on disk.
    if (error && error != std::errc::no_such_file_or_directory) {
      failure = "cannot remove " + store_->path.string() + ": " + error.message();
    }
  }
  reportWriteFailure(failure);
}

}  // namespace qv
