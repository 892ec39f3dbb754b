#include "session/ExamExtensionSnapshot.h"

#include "core/Formats.h"
#include "runtime/Clock.h"
#include "session/DurationFormat.h"

namespace qv {

namespace {

std::string notifyText(const std::optional<Date>& date) {
  return date ? formatNotify(*date) : std::string();
}

std::string endText(const ExamContext::Snapshot& s) {
  if (s.examExtensionSeconds > 0) {
    const auto extension = formatPositionalDuration(s.examExtensionSeconds, DurationUnits::hoursMinutes);
    return notifyText(s.originalEnd) + " " + (extension ? "+" + *extension : "Formatting Error");
  }
  return notifyText(s.calculatedEnd);
}

}  // namespace

SnapshotInfo ExamExtensionSnapshot::info() const {
  // The popover colour follows the machine's own clock, not the shared one.
  const std::string icon = updated.start && wallNow() < *updated.start ? "yellow" : "green";
  switch (examExtension) {
    case ExamContext::ExtensionType::student:
      return {"Eleven er tildelt mere tid.",
              "Eleven er tildelt mere tid.\nEksamen slutter: " + endText(updated) +
                  "\nEkstra elev tid: " + formatTimeIntervalByMinutes(updated.studentExtensionSeconds),
              icon};
    case ExamContext::ExtensionType::exam: {
      const std::string startLabel =
          updated.start == current.start ? "Starttidspunkt: " : "Nyt starttidspunkt: ";
      const std::string endLabel =
          updated.calculatedEnd == current.calculatedEnd ? "Sluttidspunkt: " : "Nyt sluttidspunkt: ";
      return {"Eksamen er opdateret",
              "Eksamen er opdateret\n" + startLabel + notifyText(updated.start) + "\n" + endLabel +
                  endText(updated),
              icon};
    }
    case ExamContext::ExtensionType::none:
      return {"", "", icon};
  }
  return {"", "", icon};
}

}  // namespace qv
