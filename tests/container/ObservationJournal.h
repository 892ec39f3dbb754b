#pragma once

// The oracle of the outbox's end-to-end tests: the monitoring calls in the stand-in's journal (with the
// faults its chaos caused) against the client's own log lines that announce each observation it sends.
#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/StandinJournal.h"

namespace qv::test {

// The seven monitoring calls, lower-case: a live call and its outbox replay differ only in letter case.
inline const std::vector<std::string>& monitoringCalls() {
  static const std::vector<std::string> calls = {"api/addscreenshot",  "api/addclipboard", "api/addfrontapp",
                                                 "api/addprocess",     "api/addadapter",   "api/addkeystroke",
                                                 "api/addnotification"};
  return calls;
}

// One monitoring call as the stand-in saw it.
struct Observation {
  std::uint64_t seq = 0;
  std::string call;  // one of monitoringCalls()
  std::string body;
  std::string fault;  // "" when the call was answered
};

inline std::vector<Observation> observations(const nlohmann::json& journal) {
  std::vector<Observation> out;
  forEachEntry(journal, [&](const nlohmann::json& entry) {
    const auto call = std::find_if(monitoringCalls().begin(), monitoringCalls().end(),
                                   [&](const std::string& name) { return matches(entry, Call{name}); });
    if (call == monitoringCalls().end()) return;
    out.push_back(
        {entry.value("seq", std::uint64_t{0}), *call, entry.value("body", ""), entry.value("fault", "")});
  });
  return out;
}

inline int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// How many observations of `call` the client's log announces as sent. The keystroke counts of the
// shutdown go without a line of their own, so keystrokes are judged by their counts instead.
inline int announcedInLog(const std::string& log, const std::string& call) {
  if (call == "api/addscreenshot") {
    return occurrences(log, "no previous screenshot so making one for screen with ID: ") +
           occurrences(log, " seconds so forcing one for screen ID: ") +
           occurrences(log, " so sending screenshot");
  }
  if (call == "api/addclipboard") {
    int held = 0;
    const std::string lead = "ThreadsDelayed er gået: sender ";
    for (auto at = log.find(lead); at != std::string::npos; at = log.find(lead, at + 1)) {
      held += std::atoi(log.c_str() + at + lead.size());
    }
    return occurrences(log, "uploading new payload of kind: ") + held;
  }
  if (call == "api/addfrontapp") return occurrences(log, "new frontmost app: ");
  if (call == "api/addprocess") return occurrences(log, "new processes head: ");
  if (call == "api/addadapter") return occurrences(log, "new network info found: ");
  if (call == "api/addkeystroke") return occurrences(log, " pastes=");
  if (call == "api/addnotification") {
    return occurrences(log, "Brugerskift: eleven har skiftet til en anden Mac-bruger") +
           occurrences(log, "Brugerskift: eleven er tilbage på den overvågede Mac-bruger") -
           occurrences(log, "Brugerskift uden for prøvens tid, sendes ikke");
  }
  return 0;
}

// The outbox's line for each request it wrote to disk.
inline int storedInLog(const std::string& log, const std::string& call) {
  static const std::map<std::string, std::string> canonical = {
      {"api/addscreenshot", "AddScreenShot"},    {"api/addclipboard", "AddClipboard"},
      {"api/addfrontapp", "AddFrontApp"},        {"api/addprocess", "AddProcess"},
      {"api/addadapter", "AddAdapter"},          {"api/addkeystroke", "AddKeystroke"},
      {"api/addnotification", "AddNotification"}};
  return occurrences(log, "Offline: " + canonical.at(call) + " gemt krypteret til senere afsendelse");
}

}  // namespace qv::test
