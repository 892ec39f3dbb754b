#include "permissions/ResumeScreenRecordingCheck.h"

#include <utility>

#include "platform/ScreenCaptureAccess.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

namespace {

using Verdict = ResumeScreenRecordingCheck::Verdict;

struct ResumeCheckState : std::enable_shared_from_this<ResumeCheckState> {
  enum class Stage { probe, preflight, decided };

  ResumeScreenRecordingCheck::Dependencies deps;
  std::function<void(Verdict)> done;
  Stage stage = Stage::probe;  // deps.queue only

  void decide(Verdict verdict) {
    QV_CHECK_ON_QUEUE(*deps.queue);
    if (stage == Stage::decided) return;
    stage = Stage::decided;
    auto finish = std::move(done);
    finish(verdict);
  }

  void probeAnswered(std::optional<bool> allowed) {
    QV_CHECK_ON_QUEUE(*deps.queue);
    if (stage != Stage::probe) return;  // too late: the quick answer is asked already
    if (allowed) {
      decide(*allowed ? Verdict::granted : Verdict::denied);
    } else {
      fallBack();
    }
  }

  void fallBack() {
    QV_CHECK_ON_QUEUE(*deps.queue);
    if (stage != Stage::probe) return;
    stage = Stage::preflight;
    askQuickly();
  }

  // The question may hang on the display server: it runs on a queue of its own, and the total bound
  // decides while it hangs.
  void askQuickly() {
    auto self = shared_from_this();
    auto worker = SerialQueue::make("dk.quorvantis.resume.preflight");
    worker->async([worker, self] {
      const auto answer = self->deps.preflight();
      self->deps.queue->async([self, answer] { self->quickAnswered(answer); });
    });
  }

  void quickAnswered(std::optional<bool> answer) {
    QV_CHECK_ON_QUEUE(*deps.queue);
    if (stage != Stage::preflight) return;
    if (answer) {
      decide(*answer ? Verdict::granted : Verdict::denied);
      return;
    }
    (void)deps.queue->asyncAfter(ResumeScreenRecordingCheck::kRetrySeconds, [self = shared_from_this()] {
      if (self->stage == Stage::preflight) self->askQuickly();
    });
  }
};

}  // namespace

void ResumeScreenRecordingCheck::run(Dependencies dependencies, std::function<void(Verdict)> done) {
  QV_CHECK(dependencies.probe && dependencies.preflight && dependencies.queue && done,
           "the resume check needs the probe, the quick answer, its queue and a completion");
  auto state = std::make_shared<ResumeCheckState>();
  state->deps = std::move(dependencies);
  state->done = std::move(done);
  state->deps.queue->async([state] {
    const auto& queue = state->deps.queue;
    (void)queue->asyncAfter(kProbeSeconds, [state] { state->fallBack(); });
    (void)queue->asyncAfter(state->deps.totalSeconds, [state] { state->decide(Verdict::unanswered); });
    state->deps.probe([state](std::optional<bool> allowed) {
      state->deps.queue->async([state, allowed] { state->probeAnswered(allowed); });
    });
  });
}

std::optional<bool> ResumeScreenRecordingCheck::quickAnswer(platform::ScreenCaptureAccess& access) {
  const auto check = access.checkCapture();
  if (check.kind == platform::CaptureCheck::Kind::failed) return std::nullopt;
  return check.kind == platform::CaptureCheck::Kind::granted;
}

}  // namespace qv
