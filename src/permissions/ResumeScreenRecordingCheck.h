#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "permissions/ScreenRecordingProbe.h"

namespace qv {

class SerialQueue;
namespace platform {
class ScreenCaptureAccess;
}

// Whether a resumed exam may go on without a new login, as far as screen recording goes. The probe is asked
// first, for at most kProbeSeconds. When it cannot tell, the quick answer is asked, one question at a time
// and never on the answering queue, again every kRetrySeconds while it cannot tell either, until
// totalSeconds (kTotalSeconds) have passed since the start: a display server that stalls for a few seconds is
// waited for. "Could not be asked" is not "not granted": only a real "not granted" is `denied`; no answer
// within the bound is `unanswered`, and the caller decides.
class ResumeScreenRecordingCheck {
 public:
  enum class Verdict { granted, denied, unanswered };

  struct Dependencies {
    // The probe's answer (none: unknown), given on any thread.
    std::function<void(std::function<void(std::optional<bool>)>)> probe;
    // The quick answer (none: the system could not be asked); may block.
    std::function<std::optional<bool>()> preflight;
    // Where the check decides and `done` runs.
    std::shared_ptr<SerialQueue> queue;
    // The bound on the whole check.
    double totalSeconds = kTotalSeconds;
  };

  static constexpr double kProbeSeconds = ScreenRecordingProbe::kCaptureTimeLimit;
  static constexpr double kTotalSeconds = 10;
  static constexpr double kRetrySeconds = 0.5;

  // Returns at once; `done` runs exactly once on the queue, at the latest totalSeconds after the start.
  static void run(Dependencies dependencies, std::function<void(Verdict)> done);

  // The quick answer of an X display: the capture question itself, whose failure (a stalled or lost
  // server) is no answer.
  static std::optional<bool> quickAnswer(platform::ScreenCaptureAccess& access);
};

}  // namespace qv
