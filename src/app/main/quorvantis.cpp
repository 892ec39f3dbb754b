// The application's entry: the keystroke helper modes first, then the deployment settings, the log, the
// Qt application with its main queue, the real platform services, and the delegate's launch.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/AppDelegate.h"
#include "app/LoginController.h"
#include "container/SensorContainer.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/Settings.h"
#include "core/StorageFolder.h"
#include "core/Token.h"
#include "core/http/CurlRuntime.h"
#include "login/ManualLoginHandler.h"
#include "login/UniLoginHandler.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "monitoring/KeystrokeHelperProcess.h"
#include "outbox/InstallationRemoval.h"
#include "outbox/OfflineStore.h"
#include "outbox/SessionResume.h"
#include "outbox/SystemQuit.h"
#include "permissions/ResumeScreenRecordingCheck.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "platform/DesktopSession.h"
#include "platform/Platform.h"
#include "platform/linux/AtSpiAnnouncement.h"
#include "platform/linux/LinuxPlatform.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/HomeFolder.h"
#include "runtime/NotificationCenter.h"
#include "runtime/ProcessEnvironment.h"
#include "runtime/SerialQueue.h"
#include "runtime/Subprocess.h"
#include "ui/LoginPageProcess.h"
#include "ui/QtApplication.h"
#include "ui/QtExamInterface.h"
#include "ui/QtMainQueue.h"
#include "ui/QtWindowHost.h"
#include "ui/QtX11Connection.h"
#include "ui/StartView.h"

namespace {

using namespace qv;

// The longest the end of the process waits for open transfers and queued work.
constexpr double kEndSeconds = 3;

// The folder of every local file, asked at each use.
using StorageFolder = std::function<std::optional<std::filesystem::path>()>;

// The program's log, never destroyed: destructors that run at exit still log.
LoggerUtil* makeLog(DefaultsFolder& folder, const StorageFolder& storage) {
  auto defaults = folder.suite("quorvantis");
  if (!defaults) {
    std::fputs("Fatal error: UserDefaults(suiteName) returned nil for 'quorvantis'\n", stderr);
    std::abort();
  }
  static auto* const log =
      new LoggerUtil(storage(), std::make_shared<MasterClock>(std::move(defaults), nullptr));
  // From here on a write waits until it is on file: the process is ending.
  std::atexit([] { log->prepareForExit(); });
  return log;
}

std::shared_ptr<OfflineStore> makeStore(const Settings& settings, const platform::Platform& platform,
                                        const std::shared_ptr<Token>& token,
                                        const SensorContainer::ExamTime& examTime,
                                        const StorageFolder& storage, LoggerUtil* log) {
  OfflineStore::Dependencies deps;
  deps.folder = storage;
  deps.token = token;
  deps.window = examTime.exam;
  deps.logger = log;
  deps.makeKey = OfflineStore::machineKey(settings, platform.hardwareIdentifier);
  return std::make_shared<OfflineStore>(std::move(deps));
}

AppDelegate::Environment environment(
    const platform::Platform& platform, const std::shared_ptr<CurlRuntime>& curl,
    const std::shared_ptr<const Settings>& settings, const SensorContainer::ExamTime& examTime,
    const std::shared_ptr<DefaultsFolder>& defaults, const std::shared_ptr<OfflineStore>& store,
    const std::shared_ptr<Token>& token, const std::shared_ptr<SerialQueue>& pageReaper,
    const std::shared_ptr<KeystrokeHelperClient>& keystrokeHelper,
    const ProcessEnvironment& processEnvironment, const StorageFolder& storage, NotificationCenter* center,
    LoggerUtil* log) {
  auto resume = std::make_shared<SessionResume>(SessionResume::Dependencies{storage, store, log, token});
  // One for the process: the setup screen and the sensors share its requirements cache.
  ScreenRecordingProbe::Dependencies probeDependencies;
  probeDependencies.access = platform.screenCaptureAccess;
  probeDependencies.lock = platform.screenLockState;
  probeDependencies.logger = log;
  auto screenProbe = std::make_shared<ScreenRecordingProbe>(std::move(probeDependencies));
  SystemCheck::Dependencies checkDependencies;
  checkDependencies.probe = screenProbe;
  checkDependencies.settings = settings;
  checkDependencies.displays = platform.screenCaptureAccess;
  checkDependencies.curl = curl;
  checkDependencies.logger = log;
  auto checks = SystemCheck::make(std::move(checkDependencies));
  // One for the process: the sensors and the permissions popover see the same grant and counts.
  auto inputProbe =
      InputMonitoringProbe::make(keystrokeHelper, log, platform::observationLimit(processEnvironment));
  const Check::Services settingsServices{platform.screenCaptureAccess, platform.urlOpener, log};
  auto windows = std::make_shared<QtWindowHost>(checks, settingsServices, settings, center);
  // Each login window gets fresh flows and its pages in a process of their own, which ends with the window.
  windows->setStartViewParts([opener = platform.urlOpener, settings, curl, token, pageReaper, log] {
    StartViewParts parts;
    parts.opener = opener;
    parts.settings = settings;
    parts.log = log;
    LoginDependencies login;
    login.settings = settings;
    login.token = token;
    login.curl = curl;
    login.logger = log;
    parts.uniLogin = UniLoginHandler::make(login);
    parts.manualLogin = ManualLoginHandler::make(login);
    LoginPageProcess::Options options;
    options.launch = LoginPageProcess::launchBesideThisExecutable("quorvantis-login");
    options.reaper = pageReaper;
    options.log = log;
    parts.makePage = [process = LoginPageProcess::make(std::move(options))](QWidget* parent) {
      std::unique_ptr<RemoteWebPage> page = process->makePage(parent);
      QWidget* widget = page->widget();
      return LoginWebPage{std::move(page), widget};
    };
    return parts;
  });

  // The last-activity ledger's writes, in order, for the whole run.
  auto ledgerQueue = SerialQueue::make(settings->bundleIdentifier + ".lastActivity.rw");
  AppDelegate::Environment env;
  env.makeContainer = [platform, settings, curl, examTime, defaults, store, resume, token, checks, inputProbe,
                       center, ledgerQueue, storage, log](std::shared_ptr<AppTerminator> terminator) {
    SensorContainer::Environment containerEnv;
    containerEnv.platform = platform;
    containerEnv.settings = settings;
    containerEnv.examTime = examTime;
    containerEnv.defaults = defaults;
    containerEnv.store = store;
    containerEnv.ledgerQueue = ledgerQueue;
    containerEnv.storageFolder = storage;
    containerEnv.resume = resume;
    containerEnv.token = token;
    containerEnv.curl = curl;
    containerEnv.checks = checks;
    containerEnv.probe = inputProbe;
    containerEnv.center = center;
    containerEnv.logger = log;
    containerEnv.remover = std::make_shared<InstallationRemoval>(
        InstallationRemoval::Dependencies{platform.installationLocator, {}, {}, log});
    containerEnv.terminator = std::move(terminator);
    containerEnv.inhibitor = platform.shutdownInhibitor;
    return SensorContainer::make(std::move(containerEnv));
  };
  env.application = std::make_shared<QtApplication>();
  env.interface = std::make_shared<QtExamInterface>(
      platform.terminalLauncher, LogoDesktop{platform.stickyWindow, platform.windowShape}, center, inputProbe,
      settingsServices, processEnvironment.runtimeDir);
  env.makeLogin = [windows](const SensorDependencies& dependencies) {
    return LoginController::make(dependencies, windows);
  };
  env.logger = log;
  env.resume = resume;
  env.store = store;
  env.token = token;
  env.systemQuit = std::make_shared<SystemQuit>(
      SystemQuit::Dependencies{platform.quitRequests, platform.makeSessionEvents(), log});
  env.screenRecordingAllowed = [screenProbe](std::function<void(std::optional<bool>)> done) {
    screenProbe->isAllowed(std::move(done));
  };
  env.screenRecordingPreflight = [access = platform.screenCaptureAccess] {
    return ResumeScreenRecordingCheck::quickAnswer(*access);
  };
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  // The one read of the environment; everything below is given what it needs of it.
  const auto processEnvironment = qv::ProcessEnvironment::read(std::getenv);
  // Started as the keystroke helper or its probe, the process is that and nothing else.
  if (auto status =
          qv::runHelperModeIfAsked(argc, argv, qv::platform::x11KeyEventTapFactory(processEnvironment))) {
    return *status;
  }

  const char* namedSettings = std::getenv("QUORVANTIS_SETTINGS");
  auto loaded = qv::Settings::loadNamedOrBeside(namedSettings ? std::optional<std::string>(namedSettings)
                                                              : std::nullopt);
  if (!loaded) {
    std::fprintf(stderr, "quorvantis: %s\n", loaded.error().c_str());
    return 2;
  }
  const auto settings = std::make_shared<const qv::Settings>(std::move(loaded.value()));
  const StorageFolder storageFolder = [processEnvironment] { return qv::storageURL(processEnvironment); };
  // The one folder of the defaults suites: the log's clock, the exam and the shutdown share its suites.
  const auto defaults = qv::DefaultsFolder::make(
      qv::DefaultsFolder::location(std::getenv("XDG_CONFIG_HOME"), qv::homeFolder(processEnvironment.home)));
  qv::LoggerUtil* const log = makeLog(*defaults, storageFolder);

  QApplication application(argc, argv);
  // Dialogs are titled with it; the executable's name is no name for the student.
  QApplication::setApplicationDisplayName(QStringLiteral("Quorvantis"));
  QApplication::setQuitOnLastWindowClosed(false);
  qv::setMainQueue(qv::QtMainQueue::make());
  qv::platform::LinuxPlatformOptions platformOptions;
  platformOptions.windowConnection = qv::qtX11Connection;
  if (const char* bus = std::getenv("AT_SPI_BUS_ADDRESS")) platformOptions.accessibilityBus = bus;
  if (const char* path = std::getenv("PATH")) platformOptions.searchPath = path;
  platformOptions.environment = processEnvironment;
  const qv::platform::Platform platform = qv::platform::makePlatform(std::move(platformOptions));
  // Before the exam begins, so that the browsers the student opens for it can be read.
  std::string noAccessibility;
  const auto storage = storageFolder();
  auto accessibility = qv::platform::announceToAccessibilityBus(
      storage ? *storage / "accessibility-switches" : std::filesystem::path(),
      [log](const std::string& line) { log->write(line, qv::LogLevel::warning); }, &noAccessibility);
  if (!accessibility) {
    log->write("Browser addresses cannot be read: " + noAccessibility, qv::LogLevel::warning);
  }

  // Never destroyed: a queue may still post while the process ends.
  static auto* const center = new qv::NotificationCenter;
  // The login pages' ended processes are collected here; drained before main returns.
  const auto pageReaper = qv::SerialQueue::make("login pages reaper");
  // The keystroke helper's owner; its helper is ended before main returns.
  qv::KeystrokeHelperClient::Options helperOptions;
  helperOptions.launcher = platform.childProcessLauncher;
  helperOptions.logger = log;
  const auto keystrokeHelper = std::make_shared<qv::KeystrokeHelperClient>(std::move(helperOptions));
  // The one libcurl worker of the process; every HTTPS session runs on it.
  const auto curl = qv::CurlRuntime::make();
  std::shared_ptr<qv::AppDelegate> delegate;
  // The session token of this run, shared by the login, the outbox and the sensors.
  auto token = std::make_shared<qv::Token>();
  qv::mainQueue()->async([&delegate, &platform, &pageReaper, &keystrokeHelper, &curl, &processEnvironment,
                          &storageFolder, token, log, settings, defaults] {
    const auto examTime = qv::SensorContainer::makeExamTime(log, *defaults);
    delegate = qv::AppDelegate::make(
        environment(platform, curl, settings, examTime, defaults,
                    makeStore(*settings, platform, token, examTime, storageFolder, log), token, pageReaper,
                    keystrokeHelper, processEnvironment, storageFolder, center, log));
    delegate->applicationDidFinishLaunching();
  });
  const int status = QApplication::exec();
  // Everything ends here, while main still runs: nothing may be left to run during the exit's cleanup.
  const bool ended = delegate ? delegate->applicationWillTerminate(kEndSeconds) : curl->shutdown(kEndSeconds);
  // The sensors have stopped: a helper still running is ended and collected now.
  keystrokeHelper->stop();
  // The desktop's accessibility switches are the user's settings: back as they were, whatever else.
  accessibility.reset();
  log->flush();
  // Work caught in a call that does not return (a transfer inside the TLS library) must not meet the
  // exit's cleanup, nor be waited for by the destructors.
  if (!ended) std::_Exit(status);
  delegate.reset();
  // The windows are gone with the delegate: their pages' processes are ended and collected now.
  (void)pageReaper->drain(kEndSeconds + qv::Subprocess::kTermSeconds + qv::Subprocess::kReapSeconds);
  log->flush();
  return status;
}
