// The whole client idle in a collecting exam with nothing happening, measured two ways:
// - BM_IdleCollectingExam: the exam driver (the sensor container headless, with every sensor the
//   application starts) signed in at the stand-in backend, with logind on a private bus;
// - BM_IdleCollectingExamWholeClient: the real executable with its interface (tray icon in jwm's tray,
//   floating logo), signed in through its web login by the desktop driver.
// Both run with the built-in client configuration plus the session-log upload and keystroke counting, on
// a private Xvfb with a window manager. After the sensors have settled each measures, over the same
// stretch, the client's CPU share (utime + stime from /proc/<pid>/stat over wall time, all its descendant
// processes included: the keystroke helper, the web engine's), its peak resident memory (VmHWM, summed
// over them) and its proportional set size (shared pages counted once), beside the stand-in's own figures.
//
// Not a test and not run by ctest. Build and run by hand (the programs are found in the build tree, or
// through QV_EXAM_DRIVER, QV_QUORVANTIS_EXECUTABLE and QV_STANDIN_BACKEND; QV_BASE_EXAM_DRIVER names the
// exam driver of the build to compare the headless figure with):
//   cmake --build build --target IdleExamBench container-exam-driver quorvantis standin-backend
//   QV_BASE_EXAM_DRIVER=<other build>/tests/container/container-exam-driver build/bench/IdleExamBench
//       --benchmark_filter='BM_IdleCollectingExam/'        # 20 s to settle, then 60 s measured
//   QV_IDLE_SECONDS=30 QV_SETTLE_SECONDS=10 QV_ROUNDS=5 build/bench/IdleExamBench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/ClientConfiguration.h"
#include "runtime/ThisExecutable.h"
#include "runtime/UniqueFd.h"
#include "support/Eventually.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/WebEngineTestEnv.h"
#include "support/Xvfb.h"

namespace {

namespace fs = std::filesystem;

double secondsFromEnv(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atof(value) : fallback;
}

// A program of the build tree: $`variable`, else `relative` under a folder above this benchmark.
std::optional<fs::path> buildProgram(const char* variable, const fs::path& relative) {
  if (const char* env = std::getenv(variable); env && *env) return fs::path(env);
  std::error_code ec;
  for (fs::path dir = qv::thisExecutableFolder().value_or(fs::path()); !dir.empty();
       dir = dir.parent_path()) {
    const fs::path candidate = dir / relative;
    if (fs::exists(candidate, ec)) return candidate;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// utime + stime of `pid` in seconds; 0 once it is gone.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "kB" line of /proc/<pid>/status in MiB.
double statusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

// The proportional set size of `pid` in MiB: shared pages (the libraries the processes share) counted once
// in all, where summed resident sizes count them in every process.
double pssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  }
  return 0;
}

// `pid` and all its descendants (the keystroke helper, the web engine's processes).
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (std::size_t next = 0; next < out.size(); ++next) {
    std::error_code ec;
    // Each thread lists the children it started itself.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(out[next]) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      pid_t child = 0;
      while (in >> child) out.push_back(child);
    }
  }
  return out;
}

bool waitForLine(int fd, const std::string& expected, double seconds) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return false;
    if (c != '\n') {
      line += c;
    } else if (line == expected) {
      return true;
    } else {
      line.clear();
    }
  }
  return false;
}

// The built-in client configuration plus the session-log upload and keystroke counting.
void useBenchConfiguration(qv::test::StandinBackend& backend) {
  qv::ClientConfiguration configuration = qv::ClientConfiguration::defaults();
  configuration.includeLogfile = true;
  configuration.keystrokePolltime = 60;
  backend.setState({{"clientConfiguration", nlohmann::json::parse(configuration.toJson().dump())}});
}

// Measures `client` and the stand-in over `idle` seconds of nothing happening.
void measureIdle(benchmark::State& state, pid_t client, pid_t standin, double idle) {
  for (auto _ : state) {
    const auto pids = family(client);
    std::map<pid_t, double> clientStart;
    for (pid_t pid : pids) clientStart[pid] = cpuSeconds(pid);
    const double standinStart = cpuSeconds(standin);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    double clientCpu = 0, clientPeak = 0, clientNow = 0, clientPss = 0;
    for (pid_t pid : family(client)) {
      clientCpu += cpuSeconds(pid) - clientStart[pid];  // a child started meanwhile counts from 0
      clientPeak += statusMiB(pid, "VmHWM");
      clientNow += statusMiB(pid, "VmRSS");
      clientPss += pssMiB(pid);
    }
    const double standinCpu = cpuSeconds(standin) - standinStart;
    state.SetIterationTime(wall);
    state.counters["client_cpu_pct"] = 100 * clientCpu / wall;
    state.counters["client_peak_rss_MiB"] = clientPeak;
    state.counters["client_rss_MiB"] = clientNow;
    state.counters["client_pss_MiB"] = clientPss;
    state.counters["client_processes"] = static_cast<double>(pids.size());
    state.counters["standin_cpu_pct"] = 100 * standinCpu / wall;
    state.counters["standin_peak_rss_MiB"] = statusMiB(standin, "VmHWM");
    int webEngines = 0;
    for (pid_t pid : family(client)) {
      std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
      std::string comm;
      std::getline(name, comm);
      if (comm.find("WebEngine") != std::string::npos || comm == "quorvantis-logi") ++webEngines;
      std::printf("  process %d %s: RSS %.1f MiB\n", static_cast<int>(pid), comm.c_str(),
                  statusMiB(pid, "VmRSS"));
    }
    state.counters["web_engine_processes"] = webEngines;
    constexpr double kPssLimitMiB = 60;
    std::printf("limit: no web-engine process after the login (%d alive), PSS at most %.0f MiB (%.1f): %s\n",
                webEngines, kPssLimitMiB, clientPss,
                webEngines == 0 && clientPss <= kPssLimitMiB ? "limit met" : "LIMIT MISSED");
    std::printf(
        "over %.0f s idle: client %.2f %% CPU, peak RSS %.1f MiB (now %.1f MiB, PSS %.1f MiB, %zu "
        "processes); stand-in %.2f %% CPU, peak RSS %.1f MiB\n",
        wall, 100 * clientCpu / wall, clientPeak, clientNow, clientPss, pids.size(), 100 * standinCpu / wall,
        statusMiB(standin, "VmHWM"));
  }
}

// Time on a CPU of all the threads of `pid` in seconds, from the scheduler's nanosecond counts: an idle
// client's few milliseconds a second are below the resolution of utime and stime.
double runSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Context switches a thread made of its own accord: each is a wake-up after a wait.
long long voluntarySwitches(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atoll(line.c_str() + 24);
  }
  return 0;
}

// Per thread of `pid` (by thread id): its name and its voluntary switches so far.
std::map<std::string, std::pair<std::string, long long>> threadSwitches(pid_t pid) {
  std::map<std::string, std::pair<std::string, long long>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string tid = task.path().filename().string();
    std::ifstream name(task.path() / "comm");
    std::string comm;
    std::getline(name, comm);
    out[tid] = {comm, voluntarySwitches(pid, tid)};
  }
  return out;
}

// One headless client (the exam driver) signed in at a stand-in of its own, with its own home, display
// and logind.
struct HeadlessClient {
  std::string name;
  std::unique_ptr<qv::test::TempHome> home;
  std::unique_ptr<qv::test::XvfbServer> xvfb;
  std::unique_ptr<qv::test::StandinBackend> backend;
  std::unique_ptr<qv::test::PrivateBus> bus;
  std::unique_ptr<qv::test::FakeLogind> logind;
  std::optional<qv::test::ChildProcess> wm;
  std::optional<qv::test::ChildProcess> client;
  qv::UniqueFd out;

  // CPU seconds of the client and its descendants, wake-ups of its threads: the sample a window starts from.
  struct Sample {
    std::map<pid_t, double> cpu;
    std::map<std::string, std::pair<std::string, long long>> threads;
  };
  struct Figures {
    double cpuSeconds = 0;
    double wakeups = 0;        // every thread of the client process
    double writerWakeups = 0;  // the log writer
    double timerWakeups = 0;   // the runtime's timer thread; -1 where it has no name to be found by
  };

  Sample sample() const {
    Sample s;
    for (pid_t pid : family(client->pid())) s.cpu[pid] = runSeconds(pid);
    s.threads = threadSwitches(client->pid());
    return s;
  }

  Figures since(const Sample& from) const {
    Figures f;
    for (pid_t pid : family(client->pid())) {
      const auto before = from.cpu.find(pid);
      f.cpuSeconds += runSeconds(pid) - (before == from.cpu.end() ? 0 : before->second);
    }
    // Threads inherit the name of the thread that started them, and the timer thread starts the threads
    // of the queues it first hands a tick to: the timer itself is the first of its name.
    long long timerTid = -1;
    for (const auto& [tid, now] : threadSwitches(client->pid())) {
      const auto before = from.threads.find(tid);
      const double woke =
          static_cast<double>(now.second - (before == from.threads.end() ? 0 : before->second.second));
      f.wakeups += woke;
      if (now.first == "qv.log.writer") f.writerWakeups += woke;
      if (now.first == "qv.timer" && (timerTid < 0 || std::stoll(tid) < timerTid)) {
        timerTid = std::stoll(tid);
        f.timerWakeups = woke;
      }
    }
    const bool timerNamed = timerTid >= 0;
    if (!timerNamed) f.timerWakeups = -1;
    return f;
  }
};

std::unique_ptr<HeadlessClient> startHeadless(std::string name, const fs::path& driver, std::string* why) {
  auto c = std::make_unique<HeadlessClient>();
  c->name = std::move(name);
  c->home = std::make_unique<qv::test::TempHome>("qv-idle-bench");  // the client inherits it
  c->xvfb = qv::test::XvfbServer::start(why);
  if (!c->xvfb) return nullptr;
  c->backend = qv::test::StandinBackend::start(why);
  if (!c->backend) return nullptr;
  c->bus = qv::test::PrivateBus::start(why);
  if (!c->bus) return nullptr;
  c->logind = qv::test::FakeLogind::start(c->bus->address(), true, false, why);
  if (!c->logind) return nullptr;
  c->wm = c->xvfb->spawn({"jwm"});
  useBenchConfiguration(*c->backend);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return nullptr;
  }
  c->out = qv::UniqueFd(fds[0]);
  qv::UniqueFd write(fds[1]);
  c->client = qv::test::ChildProcess::spawn(
      {driver.string(), "--base-url", c->backend->baseUrl(), "--ca", c->backend->caFile().string(), "--bus",
       c->bus->address(), "--log-folder", (c->home->root() / "log").string()},
      c->xvfb->display(), write.get());
  write.reset();
  if (!c->client || !waitForLine(c->out.get(), "collecting", 60)) {
    *why = c->name + ": the exam did not start";
    return nullptr;
  }
  return c;
}

void stopHeadless(HeadlessClient& c) {
  ::kill(c.client->pid(), SIGTERM);  // the student quits; the shutdown signs out
  waitForLine(c.out.get(), "ended", 120);
  c.client->wait(30);
}

// The headless client of this tree beside today's build (QV_BASE_EXAM_DRIVER: the exam driver built from
// the commit to compare with), both running side by side through the whole stretch and sampled over the
// same windows (QV_ROUNDS of them), so that the machine's load falls on both alike. The limit: at most
// 0.2 % of a core, or at most a third of today's build.
void BM_IdleCollectingExam(benchmark::State& state) {
  const double settle = secondsFromEnv("QV_SETTLE_SECONDS", 20);
  const double idle = secondsFromEnv("QV_IDLE_SECONDS", 60);
  const int rounds = std::max(1, static_cast<int>(secondsFromEnv("QV_ROUNDS", 5)));
  std::string why;
  const auto driver =
      buildProgram("QV_EXAM_DRIVER", fs::path("tests") / "container" / "container-exam-driver");
  if (!driver) return state.SkipWithError("container-exam-driver not found (build it)");
  const char* baseDriver = std::getenv("QV_BASE_EXAM_DRIVER");

  std::vector<std::unique_ptr<HeadlessClient>> clients;
  clients.push_back(startHeadless("this build", *driver, &why));
  if (!clients.back()) return state.SkipWithError(why.c_str());
  if (baseDriver && *baseDriver) {
    clients.push_back(startHeadless("today's build", baseDriver, &why));
    if (!clients.back()) return state.SkipWithError(why.c_str());
  } else {
    std::printf("QV_BASE_EXAM_DRIVER not set: only this build is measured, against 0.2 %% of a core\n");
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));

  for (auto _ : state) {
    std::vector<HeadlessClient::Figures> total(clients.size());
    double wall = 0;
    for (int round = 0; round < rounds; ++round) {
      std::vector<HeadlessClient::Sample> from;
      for (const auto& c : clients) from.push_back(c->sample());
      const auto began = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(idle / rounds));
      const double slice = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      wall += slice;
      std::printf("round %d:", round + 1);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto f = clients[i]->since(from[i]);
        total[i].cpuSeconds += f.cpuSeconds;
        total[i].wakeups += f.wakeups;
        total[i].writerWakeups += f.writerWakeups;
        total[i].timerWakeups = f.timerWakeups < 0 ? -1 : total[i].timerWakeups + f.timerWakeups;
        std::printf("  %s %.3f %% CPU", clients[i]->name.c_str(), 100 * f.cpuSeconds / slice);
      }
      std::printf("\n");
    }
    state.SetIterationTime(wall);
    const auto pct = [&](std::size_t i) { return 100 * total[i].cpuSeconds / wall; };
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto& f = total[i];
      std::printf(
          "%s over %.0f s idle: %.3f %% CPU; wake-ups per second: %.1f in all, log writer %.2f, timer %s\n",
          clients[i]->name.c_str(), wall, pct(i), f.wakeups / wall, f.writerWakeups / wall,
          f.timerWakeups < 0 ? "(thread not named)" : std::to_string(f.timerWakeups / wall).c_str());
    }
    state.counters["client_cpu_pct"] = pct(0);
    state.counters["wakeups_per_s"] = total[0].wakeups / wall;
    state.counters["writer_wakeups_per_s"] = total[0].writerWakeups / wall;
    if (total[0].timerWakeups >= 0) state.counters["timer_wakeups_per_s"] = total[0].timerWakeups / wall;
    bool met = pct(0) <= 0.2;
    if (clients.size() > 1) {
      const double ratio = pct(1) > 0 ? pct(0) / pct(1) : 0;
      state.counters["today_cpu_pct"] = pct(1);
      state.counters["today_wakeups_per_s"] = total[1].wakeups / wall;
      state.counters["today_writer_wakeups_per_s"] = total[1].writerWakeups / wall;
      state.counters["ratio_to_today"] = ratio;
      met = met || ratio <= 1.0 / 3.0;
      std::printf("ratio %.3f (limit: at most 0.2 %% of a core, or at most 0.333 of today's build)\n", ratio);
    }
    state.counters["limit_met"] = met ? 1 : 0;
    std::printf("limit %s\n", met ? "met" : "MISSED");
  }
  for (auto& c : clients) stopHeadless(*c);
}

BENCHMARK(BM_IdleCollectingExam)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdleCollectingExamWholeClient(benchmark::State& state) {
  const double settle = secondsFromEnv("QV_SETTLE_SECONDS", 20);
  const double idle = secondsFromEnv("QV_IDLE_SECONDS", 60);
  std::string why;
  const auto executable = buildProgram("QV_QUORVANTIS_EXECUTABLE", fs::path("src") / "app" / "quorvantis");
  if (!executable) return state.SkipWithError("the quorvantis executable was not found (build it)");
  auto xvfb = qv::test::XvfbServer::start(&why);
  if (!xvfb) return state.SkipWithError(why.c_str());
  auto backend = qv::test::StandinBackend::start(&why);
  if (!backend) return state.SkipWithError(why.c_str());
  auto wm = xvfb->spawn({"jwm"});  // its tray holds the client's icon
  // A private home whose web engine trusts the stand-in; the client's own settings and copy.
  auto env = qv::test::WebEngineTestEnv::make({{backend->caFile()}, backend->port()}, &why);
  if (!env) return state.SkipWithError(why.c_str());
  qv::test::TempFolder folder{"qv-idle-bench-client"};
  const fs::path settings = folder.path() / "settings.json";
  if (!backend->writeLoginSettingsFile(settings))
    return state.SkipWithError("the settings file was not written");
  const qv::test::ScopedEnv settingsVariable("QUORVANTIS_SETTINGS", settings.string());
  const qv::test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  const fs::path copy = folder.path() / "quorvantis";
  fs::copy_file(*executable, copy);
  // The login pages' process and the keystroke helper, which the client starts from its own folder (an
  // older build of the client has neither).
  for (const char* beside : {"quorvantis-login", "quorvantis-keys"}) {
    std::error_code absent;
    fs::copy_file(fs::path(*executable).parent_path() / beside, folder.path() / beside, absent);
  }

  useBenchConfiguration(*backend);
  backend->setLogin(
      {{"signIn", "accept"}, {"autoSubmitMs", 500}, {"examStartsAfterSeconds", 0}, {"examSeconds", 3600}});
  const qv::UniqueFd output(
      ::open((folder.path() / "output.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto client = qv::test::ChildProcess::spawn({"/bin/sh", "-c", "exec \"$0\" 2>&1", copy.string()},
                                              xvfb->display(), output.get());
  if (!client) return state.SkipWithError("the client did not start");
  auto press =
      qv::test::ChildProcess::spawn({"/bin/bash", QV_DESKTOP_DRIVER, "press-login", "90"}, xvfb->display());
  if (!press || press->wait(120) != 0) return state.SkipWithError("\"Gå til Login\" could not be pressed");
  const fs::path storage = env->home() / ".local" / "share" / "Quorvantis";
  const auto started = [&] {
    return qv::test::clientLogText(storage).find("Tastetryk: tælling startet i hjælpeprogram") !=
           std::string::npos;
  };
  if (!qv::test::eventuallyReal(started, 120)) return state.SkipWithError("the exam did not start");
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));

  measureIdle(state, client->pid(), backend->pid(), idle);
  ::kill(client->pid(), SIGTERM);  // the student quits; the shutdown signs out
  client->wait(120);
}

BENCHMARK(BM_IdleCollectingExamWholeClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
