// The sensor container of a signed-in exam, headless, in a process of its own: a test kills it at any
// moment and starts it again over the same storage folder, a benchmark measures it. Not a test itself.
//
//   container-exam-driver --base-url URL --ca FILE --bus ADDRESS --log-folder DIR
//
// DISPLAY names the X server, XDG_DATA_HOME and XDG_CONFIG_HOME the storage folder and the defaults
// suite; logind is looked for on the bus ADDRESS. The driver signs in at URL (trusting FILE), starts the
// full sensor set with the sign-in answer and prints "collecting" once the exam collects. On SIGTERM or
// SIGINT the student quits: the shutdown drains the outbox, signs out and wipes the storage folder, then
// the driver prints "ended" and exits with 0. Exit status 2: bad arguments; 3: the exam did not start.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "ContainerE2EPlatform.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "outbox/ShutdownServices.h"
#include "platform/linux/LinuxPlatform.h"
#include "runtime/NotificationCenter.h"
#include "runtime/Semaphore.h"
#include "runtime/SerialQueue.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "session/ShutdownReason.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"

namespace {

// Wide: the machine may be loaded.
constexpr double kWait = 60;
constexpr double kLongestShutdown = 700;

class SignallingTerminator final : public qv::AppTerminator {
 public:
  void terminate() override { done.signal(); }
  qv::Semaphore done{0};
};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseUrl, ca, bus, logFolder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--base-url")
      baseUrl = argv[i + 1];
    else if (arg == "--ca")
      ca = argv[i + 1];
    else if (arg == "--bus")
      bus = argv[i + 1];
    else if (arg == "--log-folder")
      logFolder = argv[i + 1];
  }
  const char* display = std::getenv("DISPLAY");
  if (baseUrl.empty() || ca.empty() || bus.empty() || logFolder.empty() || !display) {
    std::fprintf(
        stderr,
        "usage: DISPLAY=... container-exam-driver --base-url URL --ca FILE --bus ADDRESS --log-folder DIR\n");
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait() below takes them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  qv::Settings settings = qv::Settings::testDefaults();
  settings.backendBaseUrl = baseUrl;
  settings.caFile = ca;
  const auto shared = std::make_shared<const qv::Settings>(settings);
  // The tests always name XDG_CONFIG_HOME.
  const auto defaults =
      qv::DefaultsFolder::make(qv::DefaultsFolder::location(std::getenv("XDG_CONFIG_HOME"), std::nullopt));
  qv::test::PrivateLog log{logFolder, defaults.get()};
  qv::platform::LinuxPlatformOptions real;
  real.display = display;
  real.bus = bus;
  real.busCallSeconds = kWait;
  real.environment = qv::ProcessEnvironment::read(std::getenv);
  const qv::platform::Platform platform = qv::platform::makePlatform(std::move(real));

  std::string why;
  const qv::SignInResponse answer = qv::test::signInAtBackend(settings, &why);
  if (answer.result != qv::SignInStatus::ok || !answer.hasExam) {
    std::fprintf(stderr, "container-exam-driver: sign-in failed %s\n", why.c_str());
    return 3;
  }
  auto token = qv::test::makeToken(answer.token);

  std::shared_ptr<qv::InputMonitoringProbe> probe;
  qv::NotificationCenter center;
  auto env = qv::test::containerEnvironment(shared, platform, log.get(), defaults, token, &probe, &center);
  auto terminator = std::make_shared<SignallingTerminator>();
  env.terminator = terminator;
  std::shared_ptr<qv::SensorContainer> container;
  qv::mainQueue()->sync([&] {
    container = qv::SensorContainer::make(env);
    container->startSensors(answer, std::nullopt);
  });
  const auto& exam = container->sensorDependencies().exam;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
  while (!exam->isCollecting()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "container-exam-driver: the exam never collected\n");
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say("collecting");

  int received = 0;
  sigwait(&quit, &received);
  center.post(std::string(qv::notification::appShutDown), qv::ShutdownReason::userQuit());
  const bool ended = terminator->done.wait(kLongestShutdown);
  const auto ledger = container->sensorDependencies().ledger;
  qv::mainQueue()->sync([&] { container.reset(); });
  if (probe) probe->stopLiveTap();
  ledger->flush();
  (void)log.text();  // everything written
  if (!ended) return 3;
  say("ended");
  return 0;
}
