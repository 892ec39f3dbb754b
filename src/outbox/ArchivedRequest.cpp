#include "outbox/ArchivedRequest.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <type_traits>

namespace qv {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Archives of one request are small graphs; anything larger is not one.
constexpr std::size_t kMaxObjectsVisited = 10000;
constexpr int kMaxUrlBaseDepth = 8;

class Archive {
 public:
  explicit Archive(plist_t objects) : objects_(objects) {}

  plist_t object(plist_t uidNode) const {
    if (!uidNode || plist_get_node_type(uidNode) != PLIST_UID) return nullptr;
    std::uint64_t index = 0;
    plist_get_uid_val(uidNode, &index);
    if (index >= plist_array_get_size(objects_)) return nullptr;
    return plist_array_get_item(objects_, static_cast<std::uint32_t>(index));
  }

  std::optional<std::uint64_t> indexOf(plist_t uidNode) const {
    if (!uidNode || plist_get_node_type(uidNode) != PLIST_UID) return std::nullopt;
    std::uint64_t index = 0;
    plist_get_uid_val(uidNode, &index);
    if (index >= plist_array_get_size(objects_)) return std::nullopt;
    return index;
  }

  std::optional<std::string> className(plist_t object) const {
    if (!object || plist_get_node_type(object) != PLIST_DICT) return std::nullopt;
    const plist_t info = this->object(plist_dict_get_item(object, "$class"));
    if (!info || plist_get_node_type(info) != PLIST_DICT) return std::nullopt;
    return string(plist_dict_get_item(info, "$classname"));
  }

  std::optional<std::string> string(plist_t node) const {
    if (node && plist_get_node_type(node) == PLIST_UID) node = object(node);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return std::nullopt;
    return std::string(text, length);
  }

  static std::optional<std::string> data(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return std::string(bytes ? bytes : "", bytes ? length : 0);
  }

  // An archived URL: its relative text, resolved against its base when it has one.
  std::optional<std::string> url(plist_t object, int depth = 0) const {
    if (depth > kMaxUrlBaseDepth) return std::nullopt;
    auto relative = string(plist_dict_get_item(object, "NS.relative"));
    if (!relative) return std::nullopt;
    const plist_t base = this->object(plist_dict_get_item(object, "NS.base"));
    if (!base || className(base) != "NSURL" || relative->find("://") != std::string::npos) return relative;
    auto baseText = url(base, depth + 1);
    if (!baseText) return relative;
    const auto slash = baseText->rfind('/');
    return (slash == std::string::npos ? *baseText + "/" : baseText->substr(0, slash + 1)) + *relative;
  }

 private:
  plist_t objects_;
};

bool isURLRequestClass(const std::optional<std::string>& name) {
  return name == "NSURLRequest" || name == "NSMutableURLRequest";
}

}  // namespace

std::optional<ArchivedRequest> ArchivedRequest::read(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 8) != "bplist00" || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  const Plist root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  const plist_t objects = plist_dict_get_item(root.get(), "$objects");
  const plist_t top = plist_dict_get_item(root.get(), "$top");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top ||
      plist_get_node_type(top) != PLIST_DICT) {
    return std::nullopt;
  }
  const Archive archive(objects);
  const auto rootIndex = archive.indexOf(plist_dict_get_item(top, "root"));
  if (!rootIndex) return std::nullopt;
  const plist_t request = archive.object(plist_dict_get_item(top, "root"));
  if (!isURLRequestClass(archive.className(request))) return std::nullopt;

  // Breadth first through the request's object graph, each archived object once.
  ArchivedRequest found;
  std::set<std::uint64_t> seen = {*rootIndex};
  std::deque<plist_t> pending = {request};
  std::size_t visited = 0;
  auto follow = [&](plist_t value) {
    if (plist_get_node_type(value) == PLIST_UID) {
      const auto index = archive.indexOf(value);
      if (!index || !seen.insert(*index).second) return;
      value = archive.object(value);
    }
    pending.push_back(value);
  };
  while (!pending.empty() && ++visited <= kMaxObjectsVisited && !(found.url && found.httpBody)) {
    const plist_t node = pending.front();
    pending.pop_front();
    switch (plist_get_node_type(node)) {
      case PLIST_DATA:
        if (!found.httpBody) found.httpBody = Archive::data(node);
        break;
      case PLIST_ARRAY:
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) follow(plist_array_get_item(node, i));
        break;
      case PLIST_DICT: {
        const auto name = archive.className(node);
        if (name == "NSURL") {
          if (!found.url) found.url = archive.url(node);
          break;
        }
        if (name == "NSData" || name == "NSMutableData") {
          if (!found.httpBody) found.httpBody = Archive::data(plist_dict_get_item(node, "NS.data"));
          break;
        }
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(node, it, &key, &value);
          if (!value) {
            std::free(key);
            break;
          }
          const bool isClass = key && std::string_view(key) == "$class";
          std::free(key);
          if (!isClass) follow(value);
        }
        std::free(it);
        break;
      }
      default:
        break;
    }
  }
  return found;
}

}  // namespace qv
