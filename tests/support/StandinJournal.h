#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Reading the stand-in backend's journal (StandinBackend::journal(): one entry per request, oldest first),
// or the entries a test has gathered from it; anything but an array reads as an empty journal.
namespace qv::test {

// A backend call by its path after "/mac/" ("api/addprocess"), in any letter case: a live call and its
// outbox replay differ only in case.
struct Call {
  std::string name;
};

// The entry's path; "" without one.
inline std::string_view pathOf(const nlohmann::json& entry) {
  const auto it = entry.find("path");
  return it != entry.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : "";
}

// Calls `visit` with each entry in turn; with none when the journal is no array.
template <class Visit>
void forEachEntry(const nlohmann::json& journal, Visit visit) {
  if (!journal.is_array()) return;
  for (const auto& entry : journal.get_ref<const nlohmann::json::array_t&>()) visit(entry);
}

template <class Visit>
void forEachEntry(const std::vector<nlohmann::json>& entries, Visit visit) {
  for (const auto& entry : entries) visit(entry);
}

inline bool matches(const nlohmann::json& entry, std::string_view path) {
  return pathOf(entry) == path;
}

inline bool matches(const nlohmann::json& entry, const Call& call) {
  const std::string_view path = pathOf(entry);
  return path.size() == 5 + call.name.size() && path.rfind("/mac/", 0) == 0 &&
         std::equal(call.name.begin(), call.name.end(), path.begin() + 5, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The entries for `key` (an exact path, or a Call), in order. `journal` is a journal or a vector of its
// entries.
template <class Journal, class Key>
std::vector<nlohmann::json> entriesFor(const Journal& journal, const Key& key) {
  std::vector<nlohmann::json> out;
  forEachEntry(journal, [&](const nlohmann::json& entry) {
    if (matches(entry, key)) out.push_back(entry);
  });
  return out;
}

// The request body of an entry as JSON; a discarded value when it is none.
inline nlohmann::json bodyOf(const nlohmann::json& entry) {
  return nlohmann::json::parse(entry.value("body", "null"), nullptr, false);
}

template <class Journal, class Key>
std::vector<nlohmann::json> bodiesFor(const Journal& journal, const Key& key) {
  std::vector<nlohmann::json> out;
  forEachEntry(journal, [&](const nlohmann::json& entry) {
    if (matches(entry, key)) out.push_back(bodyOf(entry));
  });
  return out;
}

template <class Journal, class Key>
std::size_t countFor(const Journal& journal, const Key& key) {
  std::size_t count = 0;
  forEachEntry(journal, [&](const nlohmann::json& entry) { count += matches(entry, key) ? 1 : 0; });
  return count;
}

// The path of every entry, in order.
inline std::vector<std::string> pathsIn(const nlohmann::json& journal) {
  std::vector<std::string> out;
  forEachEntry(journal, [&](const nlohmann::json& entry) { out.emplace_back(pathOf(entry)); });
  return out;
}

}  // namespace qv::test
