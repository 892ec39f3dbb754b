#include "container/SensorContainer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/Formats.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "core/api/ClientConfiguration.h"
#include "core/api/Endpoint.h"
#include "core/api/RequestRecords.h"
#include "core/api/URLRequest.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "monitoring/ClipboardSensor.h"
#include "monitoring/FrontAppSensor.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeSensor.h"
#include "monitoring/NetworkSensor.h"
#include "monitoring/ProcessSensor.h"
#include "monitoring/ScreenshotSensor.h"
#include "monitoring/UserSwitchSensor.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxSensor.h"
#include "outbox/SessionResume.h"
#include "outbox/Shutdown.h"
#include "permissions/LocalPermissionSensor.h"
#include "permissions/PermissionsSensor.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/Fatal.h"
#include "runtime/Random.h"
#include "session/BrainSensor.h"
#include "session/ExamContext.h"
#include "session/ExamExtensionSensor.h"
#include "session/ExamStateSensor.h"
#include "session/HeartbeatSensor.h"
#include "session/LastActivityLedger.h"
#include "session/LogSensor.h"
#include "session/PermissionsContext.h"
#include "session/SensorTally.h"

namespace qv {

namespace {

using State = ExamContext::State;

// A write that fails is worth a line: the state it held is gone at the next start.
std::shared_ptr<DefaultsSuite> openSuite(DefaultsFolder& defaults, LoggerUtil& log) {
  auto suite = defaults.suite(SensorContainer::kSuiteName, log.warningReporter());
  QV_CHECK(suite != nullptr, "UserDefaults(suiteName) returned nil for 'quorvantis'");
  return suite;
}

std::string yesNo(bool value) {
  return value ? "true" : "false";
}

// A whole number of seconds as a real: 15 gives "15.0".
std::string realText(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value)) + ".0";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

void appendSensor(std::vector<std::shared_ptr<BaseSensor>>& set, std::shared_ptr<BaseSensor> sensor) {
  if (sensor) set.push_back(std::move(sensor));  // refused: interval not above 0
}

}  // namespace

double SensorContainer::keystrokeInterval(const ClientConfiguration& configuration) {
  const auto& polltime = configuration.keystrokePolltime;
  if (!polltime || *polltime < 1) return 0;
  return static_cast<double>(std::max<std::int64_t>(*polltime, 15));
}

SecondsRange SensorContainer::heartbeatRange(const ClientConfiguration& configuration) {
  const double lower =
      configuration.heartbeatPulseMin > 4 ? static_cast<double>(configuration.heartbeatPulseMin) : 5.0;
  return {lower, std::max(lower, static_cast<double>(configuration.heartbeatPulseMax))};
}

SensorContainer::ExamTime SensorContainer::makeExamTime(LoggerUtil* logger, DefaultsFolder& defaults) {
  QV_CHECK(logger != nullptr, "the exam's clock and context need the log");
  auto clock = std::make_shared<MasterClock>(openSuite(defaults, *logger), logger);
  auto exam = std::make_shared<ExamContext>(clock, openSuite(defaults, *logger), logger);
  return {std::move(clock), std::move(exam)};
}

std::shared_ptr<SensorContainer> SensorContainer::make(Environment environment) {
  auto container = std::make_shared<SensorContainer>(Key{}, std::move(environment));
  container->startSensors(std::nullopt, std::nullopt);
  return container;
}

SensorContainer::SensorContainer(Key, Environment environment)
    : env_(std::move(environment)),
      probe_(env_.probe),
      background_(SerialQueue::make("dk.quorvantis.container.background")) {
  QV_CHECK(env_.store != nullptr && env_.resume != nullptr && env_.token != nullptr,
           "the sensor container needs its outbox, session file and token");
  QV_CHECK(env_.platform.makePathMonitor && env_.platform.makeSessionEvents,
           "the sensor container needs the platform's path monitor and session events");
  QV_CHECK(env_.checks != nullptr, "the sensor container needs the system checks");
  QV_CHECK(env_.settings != nullptr, "the sensor container needs the settings");
  QV_CHECK(env_.examTime.clock != nullptr && env_.examTime.exam != nullptr,
           "the sensor container needs the exam's clock and context");
  QV_CHECK(env_.transport != nullptr || env_.curl != nullptr, "the sensor container needs an HTTPS session");
  QV_CHECK(probe_ != nullptr, "the sensor container needs the input-monitoring probe");
  QV_CHECK(env_.center != nullptr, "the sensor container needs the notification centre");
  QV_CHECK(env_.logger != nullptr, "the sensor container needs the log");
  QV_CHECK(env_.defaults != nullptr, "the sensor container needs the defaults folder");
  // Nothing of an earlier run survives in the suite; the clock, made before, writes its anchor again.
  openSuite(*env_.defaults, logger())->wipe();
  env_.examTime.clock->persist();
  auto clock = env_.examTime.clock;
  auto exam = env_.examTime.exam;
  transport_ =
      env_.transport
          ? env_.transport
          : std::shared_ptr<Transport>(CurlTransport::make(env_.curl, {.caFile = env_.settings->caFile}));
  auto http =
      std::make_shared<HTTPClient>(clock, transport_, env_.token, env_.logger, env_.store, env_.settings);
  auto permissions = std::make_shared<PermissionsContext>(openSuite(*env_.defaults, logger()), center());
  auto networkQueue = SerialQueue::make("dk.quorvantis.network");
  auto network =
      NetworkContext::make(networkQueue, env_.platform.makePathMonitor(), env_.logger, env_.center);
  dependencies_ = SensorDependencies{
      std::move(clock),
      std::move(http),
      std::move(exam),
      std::move(permissions),
      std::move(network),
      env_.token,
      std::make_shared<SensorTally>(),
      LastActivityLedger::make(env_.ledgerQueue, env_.defaults, logger().warningReporter()),
      env_.settings};
}

SensorContainer::~SensorContainer() {
  if (wakeEvents_) wakeEvents_->cancel();
  for (auto id : observers_) center().removeObserver(id);
  stopRunning();
  // The background work writes to the log it was given; let it end before the log may go.
  if (!background_->isCurrent()) background_->sync([] {});
}

LoggerUtil& SensorContainer::logger() const {
  return *env_.logger;  // checked at construction
}

NotificationCenter& SensorContainer::center() const {
  return *env_.center;
}

std::vector<std::shared_ptr<BaseSensor>> SensorContainer::sensors() const {
  std::lock_guard lock(lock_);
  return sensors_;
}

void SensorContainer::startSensors(const std::optional<SignInResponse>& signIn,
                                   std::optional<Date> resumedClosedAt) {
  {
    std::lock_guard lock(lock_);
    // A shutdown that began before this start owns the end of the process.
    if (stopped_) return;
  }
  stopRunning();
  if (!signIn) {
    startBootstrapSet();
    return;
  }
  applySignIn(*signIn, resumedClosedAt);
}

void SensorContainer::startBootstrapSet() {
  auto sensor = BaseSensor::make<LocalPermissionSensor>(
      "LocalPermissionSensor", SensorTiming{0, 5, std::nullopt, 1}, SensorGate{{State::none}}, dependencies_,
      {}, env_.checks, probe_);
  if (!replaceSensors({sensor})) return;
  logger().write("Starting bootstramp sensors (permissionsSensor)", LogLevel::info);
}

void SensorContainer::applySignIn(const SignInResponse& signIn, std::optional<Date> resumedClosedAt) {
  auto& exam = *dependencies_.exam;
  observeWake();
  env_.resume->setCurrent(signIn);
  (void)exam.update(signIn.exam, signIn.student);
  if (!resumedClosedAt) {
    if (signIn.currentTime) dependencies_.clock->adjustIfSkewed(*signIn.currentTime, 5);
    exam.markVerified();
  } else {
    // The exam's times must be confirmed again; the clock keeps its anchor.
    exam.markWake();
  }

  const ClientConfiguration& configuration = signIn.clientConfiguration;
  logger().setUploadEnabled(configuration.includeLogfile);
  logger().write("IncludeLogfile=" + yesNo(configuration.includeLogfile), LogLevel::info);
  logger().write("Skærmbilleder: tjek hvert " + std::to_string(configuration.screenPolltime) +
                     " ms, send ved ændring >= " + std::to_string(configuration.screenChangedPercentMac) +
                     " %, ellers mindst hvert " + std::to_string(configuration.screenForceSendTime) + " sek.",
                 LogLevel::info);
  env_.store->setOfflineFilesDisabled(configuration.disableOfflineFiles);
  env_.store->setUploadDisabled(configuration.disableClientUpload);
  logger().write("DisableClientUpload=" + yesNo(configuration.disableClientUpload) +
                     ", DisableOfflineFiles=" + yesNo(configuration.disableOfflineFiles),
                 LogLevel::info);

  reportStoredRequests();
  observeShutdownAndWindowChanges();
  // Browsers are read through the accessibility bus, which has no consent prompt to ask at login.
  switchKeystrokes(configuration);
  shutdown()->holdOffPowerOff();

  auto set = makeFullSet(configuration);
  std::string labels;
  for (const auto& sensor : set) labels += (labels.empty() ? "" : ", ") + sensor->label();
  const auto count = set.size();
  if (!replaceSensors(std::move(set))) return;
  logger().write("Sensors started (" + std::to_string(count) + "): " + labels, LogLevel::info);

  const double interval = keystrokeInterval(configuration);
  const auto& polltime = configuration.keystrokePolltime;
  logger().write(
      "keystrokePolltime=" + (polltime ? std::to_string(*polltime) : std::string("ABSENT from backend")) +
          " → interval " + realText(interval) + "s",
      interval > 0 ? LogLevel::info : LogLevel::warning);

  if (resumedClosedAt) sendResumedNotification(*resumedClosedAt);
}

std::vector<std::shared_ptr<BaseSensor>> SensorContainer::makeFullSet(
    const ClientConfiguration& configuration) {
  const auto& deps = dependencies_;
  auto& rng = random();
  // Drawn anew for every use, in table order.
  auto startDelay = [&] { return configuration.randomThreadsDelay(rng); };
  auto poll = [](std::int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; };
  const SensorGate running{{State::inProgress}};
  const SensorGate waitingOrRunning{{State::waiting, State::inProgress}};
  const SensorGate always{{State::none, State::waiting, State::inProgress, State::ended}};
  const SecondsRange pulse = heartbeatRange(configuration);

  std::vector<std::shared_ptr<BaseSensor>> set;
  SensorMisc processMisc;
  processMisc.processIgnoreMac = configuration.processIgnoreMac;
  appendSensor(set, BaseSensor::make<ProcessSensor>(
                        "ProcessSensor", {startDelay(), poll(configuration.processPolltime), std::nullopt, 1},
                        running, deps, processMisc, env_.platform.workspace, env_.logger));
  appendSensor(set, BaseSensor::make<NetworkSensor>(
                        "NetworkSensor", {startDelay(), poll(configuration.adapterPolltime), std::nullopt, 1},
                        running, deps, {}, env_.platform.networkInterfaces, env_.logger));
  SensorMisc screenMisc;
  screenMisc.threshold = static_cast<double>(configuration.screenChangedPercentMac);
  appendSensor(set, BaseSensor::make<ScreenshotSensor>(
                        "ScreenshotSensor",
                        {startDelay(), poll(configuration.screenPolltime),
                         static_cast<double>(configuration.screenForceSendTime), 1},
                        running, deps, screenMisc, env_.platform.makeDisplayCapture, env_.logger));
  FrontAppProbe::Environment frontAppEnvironment{env_.platform.workspace, env_.platform.browserAddressReader};
  frontAppEnvironment.center = env_.center;
  appendSensor(set,
               BaseSensor::make<FrontAppSensor>(
                   "FrontAppSensor", {startDelay(), poll(configuration.frontAppPolltime), std::nullopt, 1},
                   running, deps, {}, frontAppEnvironment, env_.logger));
  if (configuration.clipboardPolltime >= 1) {
    SensorMisc clipboardMisc;
    clipboardMisc.minGap = poll(configuration.clipboardPolltime);
    clipboardMisc.sendDelay = startDelay() + poll(configuration.clipboardPolltime);
    appendSensor(
        set, BaseSensor::make<ClipboardSensor>("ClipboardSensor", {0, 0.1, std::nullopt, 0.02}, running, deps,
                                               clipboardMisc, env_.platform.makeClipboard, env_.logger));
  }
  SensorMisc pulseMisc;
  pulseMisc.heartbeatRange = pulse;
  appendSensor(set, BaseSensor::make<ExamStateSensor>("ExamStateSensor", {0, 1, std::nullopt, 1}, always,
                                                      deps, {}, env_.logger, env_.center));
  appendSensor(set, BaseSensor::make<ExamExtensionSensor>(
                        "ExamExtensionSensor", {0, 5, std::nullopt, 1},
                        SensorGate{{State::waiting, State::inProgress, State::ended}}, deps, pulseMisc,
                        env_.logger, env_.center, env_.store));
  appendSensor(set,
               BaseSensor::make<HeartbeatSensor>("HeartbeatSensor", {0, 5, std::nullopt, 1}, waitingOrRunning,
                                                 deps, pulseMisc, env_.logger, env_.center));
  appendSensor(
      set, BaseSensor::make<PermissionsSensor>("PermissionsSensor", {0, 10, std::nullopt, 1},
                                               waitingOrRunning, deps, {}, env_.checks, probe_, env_.logger));
  const double keystrokes = keystrokeInterval(configuration);
  if (keystrokes > 0) {
    appendSensor(
        set, BaseSensor::make<KeystrokeSensor>("KeystrokeSensor", {startDelay(), keystrokes, std::nullopt, 1},
                                               running, deps, {}, probe_, env_.logger));
  }
  appendSensor(set, BaseSensor::make<UserSwitchSensor>(
                        "UserSwitchSensor", {0, 60, std::nullopt, 1}, waitingOrRunning, deps, {},
                        env_.platform.makeSessionEvents, mainQueue(), env_.logger));
  appendSensor(set, BaseSensor::make<BrainSensor>("BrainSensor", {60, 600, std::nullopt, 1}, waitingOrRunning,
                                                  deps, {}, env_.logger));
  appendSensor(set, BaseSensor::make<OutboxSensor>("OutboxSensor", {15, 30, std::nullopt, 1}, always, deps,
                                                   {}, env_.store, env_.logger));
  appendSensor(set, BaseSensor::make<LogSensor>("LogSensor", {rng.uniform(0, 10), 300, std::nullopt, 1},
                                                always, deps, {}, env_.logger, env_.store));
  return set;
}

bool SensorContainer::replaceSensors(std::vector<std::shared_ptr<BaseSensor>> sensors) {
  std::lock_guard lock(lock_);
  if (stopped_) return false;
  for (const auto& sensor : sensors_) sensor->stop();
  sensors_ = std::move(sensors);
  logSensor_.reset();
  for (const auto& sensor : sensors_) {
    if (auto log = std::dynamic_pointer_cast<LogSensor>(sensor)) logSensor_ = log;
    sensor->start();
  }
  return true;
}

void SensorContainer::stopRunning() {
  std::lock_guard lock(lock_);
  for (const auto& sensor : sensors_) sensor->stop();
}

void SensorContainer::stopAll() {
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    for (const auto& sensor : sensors_) sensor->stop();
    sensors_.clear();
  }
  probe_->stopLiveTap();
  logger().write("Alle sensorer er stoppet", LogLevel::info);
}

bool SensorContainer::endOfProcess(double seconds) {
  const double deadline = uptimeNow() + seconds;
  bool stopped = false;
  {
    std::lock_guard lock(lock_);
    stopped = stopped_;
  }
  if (!stopped) stopAll();
  // Every transfer still open comes back as cancelled; its completion hands what must be kept to the
  // outbox, whose writing is waited for too.
  bool ended = transport_->close(seconds);
  ended = env_.store->drain(std::max(deadline - uptimeNow(), 0.0)) && ended;
  ended = background_->drain(std::max(deadline - uptimeNow(), 0.0)) && ended;
  if (!ended) {
    logger().write("Ikke alt nåede at slutte inden for " + std::to_string(static_cast<long long>(seconds)) +
                       " sek. ved lukningen",
                   LogLevel::warning);
  }
  return ended;
}

std::shared_ptr<Shutdown> SensorContainer::shutdown() {
  std::lock_guard lock(lock_);
  if (shutdown_) return shutdown_;
  std::weak_ptr<SensorContainer> weak = weak_from_this();
  ShutdownServices services;
  services.store = env_.store;
  services.storageFolder = env_.storageFolder;
  services.defaults = env_.defaults;
  services.input = probe_;
  services.remover = env_.remover;
  services.terminator = env_.terminator;
  services.takeHeldLogText = [weak]() -> std::string {
    auto self = weak.lock();
    return self ? self->heldLogText() : std::string();
  };
  services.deleteSessionFile = [resume = env_.resume] { resume->remove(); };
  services.saveSession = [resume = env_.resume](Date closedAt, std::optional<Date> examEnd) {
    return resume->save(closedAt, examEnd);
  };
  services.inhibitor = env_.inhibitor;
  // The transfers end, and what their completions handed to the outbox is written, within `seconds`.
  services.endTransfers = [transport = transport_, store = env_.store](double seconds) {
    const double deadline = uptimeNow() + seconds;
    const bool closed = transport->close(seconds);
    return store->drain(std::max(deadline - uptimeNow(), 0.0)) && closed;
  };
  services.logger = env_.logger;
  services.center = env_.center;
  shutdown_ = Shutdown::make(
      dependencies_,
      [weak] {
        if (auto self = weak.lock()) self->stopAll();
      },
      std::move(services));
  return shutdown_;
}

std::string SensorContainer::heldLogText() {
  std::shared_ptr<LogSensor> log;
  {
    std::lock_guard lock(lock_);
    log = logSensor_;
  }
  return log ? log->takeHeldText() : std::string();
}

void SensorContainer::observeWake() {
  if (wakeEvents_) return;
  wakeEvents_ = env_.platform.makeSessionEvents();
  // Holds the exam context and the shutdown, not the container.
  wakeEvents_->start(background_, [exam = dependencies_.exam, shutdown = shutdown(),
                                   logger = &logger()](platform::SessionEvent event) {
    if (event == platform::SessionEvent::didWake) {
      logger->write("Mac'en er vågnet fra dvale. Prøvetiden skal bekræftes igen", LogLevel::info);
      exam->markWake();
    }
    shutdown->sessionEvent(event);
  });
}

void SensorContainer::reportStoredRequests() {
  background_->async([store = env_.store, logger = &logger()] {
    const auto count = store->count();
    if (count > 0) {
      logger->write(
          std::to_string(count) + " gemte pakker ligger klar til afsendelse (fx fra en tidligere prøve)",
          LogLevel::info);
    }
  });
}

void SensorContainer::observeShutdownAndWindowChanges() {
  if (!observers_.empty()) return;
  std::weak_ptr<SensorContainer> weak = weak_from_this();
  observers_.push_back(center().addObserver(
      std::string(notification::appShutDown), mainQueue(), [weak](const Notification& note) {
        const auto* reason = std::any_cast<ShutdownReason>(&note.object);
        if (auto self = weak.lock()) self->shutdown()->begin(reason ? *reason : ShutdownReason::examEnded());
      }));
  observers_.push_back(center().addObserver(std::string(notification::examWindowDidChange), nullptr,
                                            [weak](const Notification&) {
                                              if (auto self = weak.lock()) self->examWindowDidChange();
                                            }));
}

void SensorContainer::examWindowDidChange() {
  background_->async([store = env_.store] { (void)store->removeOutsideExamWindow(); });
  // Keys counted under the old window are never sent.
  const InputCounts counts = probe_->drain();
  if (counts.keyCount + counts.pasteCount > 0) {
    logger().write("Prøvetiden er ændret: tastetryk-tælleren er nulstillet", LogLevel::warning);
  }
}

void SensorContainer::switchKeystrokes(const ClientConfiguration& configuration) {
  probe_->setEnabled(keystrokeInterval(configuration) > 0);
  if (!probe_->enabled()) return;
  background_->async([probe = probe_] {
    if (!probe->isPermissionGranted()) probe->requestAccess(true);
  });
}

void SensorContainer::sendResumedNotification(Date closedAt) {
  const Date now = dependencies_.clock->now();
  logger().write("Prøven fortsætter efter genstart uden nyt login (lukket kl. " +
                     UserSwitchSensor::clockTime(closedAt) + ")",
                 LogLevel::info);
  if (!dependencies_.exam->isWithinWindow(now)) return;
  const AddNotification record{dependencies_.token->value(), formatUpload(now),
                               "MacOS Quorvantis logget ind efter genstart", 4};
  const Endpoint endpoint = Endpoint::addNotification(record);
  (void)dependencies_.http->sendSensorData(
      endpoint, dependencies_.exam->verdict(*dependencies_.token, endpoint), std::nullopt);
}

}  // namespace qv
