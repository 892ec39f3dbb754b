#include "runtime/DefaultsSuite.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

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

  // Writes the whole store to a temporary file beside the real one, then renames it over the real one,
  // so a reader (or a crash) sees either the old or the new contents. No fsync: writes are frequent.
  void saveLocked() const {
    const fs::path folder = path.parent_path();
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    const std::string text = values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    static std::atomic<unsigned> counter{0};
    const fs::path temporary = folder / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                                         "." + std::to_string(counter.fetch_add(1)) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t written = 0;
    bool ok = true;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
  }
};

namespace {

fs::path configFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
    return fs::path(entry->pw_dir) / ".config";
  }
  return fs::path("/tmp");
}

std::mutex registryMutex;
// Keyed by name and resolved file, so a test that points XDG_CONFIG_HOME elsewhere gets a fresh store,
// while one file reached through a link or "." never gets two stores overwriting each other.
std::map<std::pair<std::string, fs::path>, std::weak_ptr<DefaultsSuite::Store>> registry;  // guarded

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : real;
}

}  // namespace

std::shared_ptr<DefaultsSuite> DefaultsSuite::make(const std::string& suiteName) {
  const fs::path path = configFolder() / "quorvantis" / (suiteName + ".json");
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(registryMutex);
    auto& slot = registry[{suiteName, resolved(path)}];
    store = slot.lock();
    if (!store) {
      store = std::make_shared<Store>();
      store->name = suiteName;
      store->path = path;
      store->load();
      slot = store;
    }
  }
  return std::shared_ptr<DefaultsSuite>(new DefaultsSuite(std::move(store)));
}

DefaultsSuite::DefaultsSuite(std::shared_ptr<Store> store) : store_(std::move(store)) {}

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
  std::lock_guard lock(store_->mutex);
  store_->values[key] = std::move(value);
  store_->saveLocked();
}

void DefaultsSuite::remove(const std::string& key) {
  std::lock_guard lock(store_->mutex);
  if (store_->values.erase(key) == 0) return;
  store_->saveLocked();
}

void DefaultsSuite::apply(std::vector<std::pair<std::string, std::optional<nlohmann::json>>> changes) {
  std::lock_guard lock(store_->mutex);
  for (auto& [key, value] : changes) {
    if (value) {
      store_->values[key] = std::move(*value);
    } else {
      store_->values.erase(key);
    }
  }
  store_->saveLocked();
}

void DefaultsSuite::wipe() {
  std::lock_guard lock(store_->mutex);
  store_->values = nlohmann::json::object();
  std::error_code error;
  fs::remove(store_->path, error);
}

}  // namespace qv
