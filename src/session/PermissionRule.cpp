#include "session/PermissionRule.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "runtime/Ascii.h"

namespace qv {
namespace {

using Ids = std::span<const std::string_view>;

constexpr std::array<PermissionRule, 15> kAllCases = {
    PermissionRule::safari,    PermissionRule::chrome,
    PermissionRule::firefox,   PermissionRule::explorer,
    PermissionRule::edge,      PermissionRule::opera,
    PermissionRule::brave,     PermissionRule::cliqz,
    PermissionRule::arc,       PermissionRule::atlas,
    PermissionRule::dia,       PermissionRule::comet,
    PermissionRule::fellou,    PermissionRule::screenRecording,
    PermissionRule::keystroke,
};

// macOS bundle identifiers first, in their order; then the Linux identifiers of the same browser that
// the macOS list does not already hold (some Flatpak IDs lower-case to the macOS identifier).
constexpr std::string_view kSafari[] = {"com.apple.safari", "com.apple.safaritechnologypreview"};
constexpr std::string_view kChrome[] = {
    "com.google.chrome",     "com.google.chrome.beta",
    "com.google.chrome.dev", "com.google.chrome.canary",
    "org.chromium.chromium", "google-chrome",
    "google-chrome-beta",    "google-chrome-unstable",
    "com.google.chromedev",  "chromium",
    "chromium-browser",      "chromium_chromium",
};
constexpr std::string_view kFirefox[] = {
    "org.mozilla.firefox", "org.mozilla.firefoxdeveloperedition", "org.mozilla.nightly", "firefox",
    "firefox-esr",         "firefox-developer-edition",           "firefox-nightly",     "firefox_firefox",
};
constexpr std::string_view kEdge[] = {
    "com.microsoft.edgemac",
    "com.microsoft.edgemac.beta",
    "com.microsoft.edgemac.dev",
    "com.microsoft.edgemac.canary",
    "microsoft-edge",
    "microsoft-edge-beta",
    "microsoft-edge-dev",
    "com.microsoft.edge",
};
constexpr std::string_view kOpera[] = {
    "com.operasoftware.opera", "com.operasoftware.operagx", "opera",       "opera-beta",
    "opera-developer",         "com.opera.opera",           "opera_opera",
};
constexpr std::string_view kBrave[] = {
    "com.brave.browser", "com.brave.browser.beta", "com.brave.browser.nightly",
    "brave-browser",     "brave-browser-beta",     "brave-browser-nightly",
    "brave_brave",
};
constexpr std::string_view kCliqz[] = {"com.cliqz.browser"};
constexpr std::string_view kArc[] = {"company.thebrowser.browser"};
constexpr std::string_view kAtlas[] = {"com.openai.atlas", "com.openai.chatgpt.atlas",
                                       "com.openai.atlas.web"};
constexpr std::string_view kDia[] = {"company.thebrowser.dia"};
constexpr std::string_view kComet[] = {"ai.perplexity.comet"};

constexpr std::string_view kAtlasNames[] = {"ChatGPT Atlas", "Atlas"};
constexpr std::string_view kDiaNames[] = {"Dia"};
constexpr std::string_view kCometNames[] = {"Comet"};
constexpr std::string_view kFellouNames[] = {"Fellou"};

bool contains(Ids list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::span<const PermissionRule> PermissionRule::allCases() {
  return kAllCases;
}

std::optional<PermissionRule> PermissionRule::fromRawValue(std::int64_t rawValue) {
  for (PermissionRule rule : kAllCases) {
    if (rule.rawValue() == rawValue) return rule;
  }
  return std::nullopt;
}

std::optional<PermissionRule> PermissionRule::from(std::string_view bundleID, std::string_view appName) {
  const std::string id = lowered(bundleID);
  for (PermissionRule rule : kAllCases) {
    if (contains(rule.bundleIDs(), id)) return rule;
  }
  if (appName.empty()) return std::nullopt;
  for (PermissionRule rule : kAllCases) {
    if (contains(rule.appNames(), appName)) return rule;
  }
  return std::nullopt;
}

std::string_view PermissionRule::name() const {
  switch (value_) {
    case safari:
      return "safari";
    case chrome:
      return "chrome";
    case firefox:
      return "firefox";
    case explorer:
      return "explorer";
    case edge:
      return "edge";
    case opera:
      return "opera";
    case brave:
      return "brave";
    case cliqz:
      return "cliqz";
    case arc:
      return "arc";
    case atlas:
      return "atlas";
    case dia:
      return "dia";
    case comet:
      return "comet";
    case fellou:
      return "fellou";
    case screenRecording:
      return "screenRecording";
    case keystroke:
      return "keystroke";
  }
  return {};
}

std::span<const std::string_view> PermissionRule::bundleIDs() const {
  switch (value_) {
    case safari:
      return kSafari;
    case chrome:
      return kChrome;
    case firefox:
      return kFirefox;
    case edge:
      return kEdge;
    case opera:
      return kOpera;
    case brave:
      return kBrave;
    case cliqz:
      return kCliqz;
    case arc:
      return kArc;
    case atlas:
      return kAtlas;
    case dia:
      return kDia;
    case comet:
      return kComet;
    case explorer:
    case fellou:
    case screenRecording:
    case keystroke:
      return {};
  }
  return {};
}

std::span<const std::string_view> PermissionRule::appNames() const {
  switch (value_) {
    case atlas:
      return kAtlasNames;
    case dia:
      return kDiaNames;
    case comet:
      return kCometNames;
    case fellou:
      return kFellouNames;
    default:
      return {};
  }
}

bool PermissionRule::isBrowser() const {
  return !bundleIDs().empty() || !appNames().empty();
}

}  // namespace qv
