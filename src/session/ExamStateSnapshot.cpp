#include "session/ExamStateSnapshot.h"

#include "core/Formats.h"

namespace qv {

std::optional<SnapshotInfo> ExamStateSnapshot::info() const {
  using State = ExamContext::State;
  switch (examState) {
    case State::none:
      return std::nullopt;
    case State::waiting:
      return SnapshotInfo{"Success!",
                          "Du er nu logget ind, din eksamen er ikke\nstartet og programmet er ikke aktivt.\n"
                          "Eksamen begynder: " +
                              (snapshot.start ? formatNotify(*snapshot.start) : std::string()),
                          "yellow"};
    case State::inProgress:
      return SnapshotInfo{"Starter...", "Eksamen er nu begyndt og programmet er aktivt", "green"};
    case State::cancelledByUser:
      return SnapshotInfo{"Afbrudt!", "Du har valgt at afslutte.\nProgrammet lukker om et øjeblik", "blue"};
    case State::ended:
      return SnapshotInfo{"Færdig", "Eksamen er slut og programmet lukker om et øjeblik", "blue"};
  }
  return std::nullopt;
}

}  // namespace qv
