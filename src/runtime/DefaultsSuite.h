#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class DefaultsFolder;

// A persistent key-value store per suite name: a JSON file "<suite>.json" in its defaults folder,
// rewritten atomically on every change. Every instance opened for one suite name in one folder shares the
// same data. Thread-safe. A change that cannot be written stays in memory and is reported (the next change
// writes it again).
class DefaultsSuite {
 public:
  // Gets one line naming the file and the reason of a failed write, never a value.
  using WriteFailureReporter = std::function<void(std::string_view)>;

  ~DefaultsSuite();

  const std::string& suiteName() const;
  std::filesystem::path filePath() const;

  std::optional<nlohmann::json> object(const std::string& key) const;
  // Typed reads: the value when it has that type (numbers convert), else nullopt.
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;

  void set(const std::string& key, nlohmann::json value);
  void remove(const std::string& key);
  // Sets each key to its value (removes it where the value is none), rewriting the file once.
  void apply(std::vector<std::pair<std::string, std::optional<nlohmann::json>>> changes);
  // Removes every key of the suite and its file; a file that stays is reported as a failed write.
  void wipe();

  struct Store;

 private:
  friend class DefaultsFolder;
  DefaultsSuite(std::shared_ptr<Store> store, WriteFailureReporter reporter);
  void reportWriteFailure(const std::optional<std::string>& failure) const;

  std::shared_ptr<Store> store_;
  const WriteFailureReporter reporter_;
};

// The folder of the defaults suites; it owns their data. Made once per process and handed to every
// opener: two folders over one path would each keep a copy and write it over the other's. Thread-safe.
class DefaultsFolder {
 public:
  // The suites' folder: "quorvantis" in `configHome` ($XDG_CONFIG_HOME) when that is an absolute path,
  // else in `home`/.config, else in /tmp.
  static std::filesystem::path location(const char* configHome,
                                        const std::optional<std::filesystem::path>& home);

  static std::shared_ptr<DefaultsFolder> make(std::filesystem::path folder);

  // The suite named `suiteName`, read from its file at its first opening. `reporter` gets this instance's
  // failed writes; empty writes them to standard error.
  std::shared_ptr<DefaultsSuite> suite(const std::string& suiteName,
                                       DefaultsSuite::WriteFailureReporter reporter = {});

 private:
  explicit DefaultsFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DefaultsSuite::Store>> stores_;  // guarded by mutex_
};

}  // namespace qv
