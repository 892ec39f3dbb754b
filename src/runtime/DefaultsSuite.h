#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A persistent key-value store per suite name: a JSON file "<suite>.json" in
// $XDG_CONFIG_HOME/quorvantis/ (default ~/.config/quorvantis/), rewritten atomically on every change.
// Every instance made for one suite name shares the same data. Thread-safe. A change that cannot be
// written stays in memory and is reported (the next change writes it again).
class DefaultsSuite {
 public:
  // Gets one line naming the file and the reason of a failed write, never a value.
  using WriteFailureReporter = std::function<void(std::string_view)>;

  // `reporter` gets this instance's failed writes; empty writes them to standard error.
  static std::shared_ptr<DefaultsSuite> make(const std::string& suiteName,
                                             WriteFailureReporter reporter = {});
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
  DefaultsSuite(std::shared_ptr<Store> store, WriteFailureReporter reporter);
  void reportWriteFailure(const std::optional<std::string>& failure) const;

  std::shared_ptr<Store> store_;
  const WriteFailureReporter reporter_;
};

}  // namespace qv
