#include "platform/linux/XdgUrlOpener.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "runtime/Spawn.h"

namespace qv::platform::xdg {
namespace {

bool isSystemSettingsAddress(std::string_view url) {
  constexpr std::string_view kPrefix = "x-apple.systempreferences:";
  if (url.size() < kPrefix.size()) return false;
  return std::equal(kPrefix.begin(), kPrefix.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

XdgUrlOpener::XdgUrlOpener(std::string program) : program_(std::move(program)) {}

bool XdgUrlOpener::open(const std::string& url) {
  if (isSystemSettingsAddress(url)) return false;
  // A leading '-' would be read as an option of xdg-open.
  if (url.empty() || url.front() == '-') return false;

  // The handler may run for a long time; nothing of ours reaches it.
  return spawnDetached({program_, url}, ProgramLookup::searchPath);
}

}  // namespace qv::platform::xdg
