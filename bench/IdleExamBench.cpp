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
// through QV_EXAM_DRIVER, QV_QUORVANTIS_EXECUTABLE and QV_STANDIN_BACKEND):
//   cmake --build build --target IdleExamBench container-exam-driver quorvantis standin-backend
//   build/bench/IdleExamBench                          # 20 s to settle, then 60 s measured
//   QV_IDLE_SECONDS=30 QV_SETTLE_SECONDS=10 build/bench/IdleExamBench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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

#include "core/api/ClientConfiguration.h"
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
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !ec && !dir.empty();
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
    for (pid_t pid : family(client)) {
      std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
      std::string comm;
      std::getline(name, comm);
      std::printf("  process %d %s: RSS %.1f MiB\n", static_cast<int>(pid), comm.c_str(),
                  statusMiB(pid, "VmRSS"));
    }
    std::printf(
        "over %.0f s idle: client %.2f %% CPU, peak RSS %.1f MiB (now %.1f MiB, PSS %.1f MiB, %zu "
        "processes); stand-in %.2f %% CPU, peak RSS %.1f MiB\n",
        wall, 100 * clientCpu / wall, clientPeak, clientNow, clientPss, pids.size(), 100 * standinCpu / wall,
        statusMiB(standin, "VmHWM"));
  }
}

void BM_IdleCollectingExam(benchmark::State& state) {
  const double settle = secondsFromEnv("QV_SETTLE_SECONDS", 20);
  const double idle = secondsFromEnv("QV_IDLE_SECONDS", 60);
  std::string why;
  const auto driver =
      buildProgram("QV_EXAM_DRIVER", fs::path("tests") / "container" / "container-exam-driver");
  if (!driver) return state.SkipWithError("container-exam-driver not found (build it)");
  qv::test::TempHome home{"qv-idle-bench"};
  auto xvfb = qv::test::XvfbServer::start(&why);
  if (!xvfb) return state.SkipWithError(why.c_str());
  auto backend = qv::test::StandinBackend::start(&why);
  if (!backend) return state.SkipWithError(why.c_str());
  auto bus = qv::test::PrivateBus::start(&why);
  if (!bus) return state.SkipWithError(why.c_str());
  auto logind = qv::test::FakeLogind::start(bus->address(), true, false, &why);
  if (!logind) return state.SkipWithError(why.c_str());
  auto wm = xvfb->spawn({"jwm"});

  useBenchConfiguration(*backend);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
  qv::UniqueFd out(fds[0]);
  qv::UniqueFd write(fds[1]);
  auto client = qv::test::ChildProcess::spawn(
      {driver->string(), "--base-url", backend->baseUrl(), "--ca", backend->caFile().string(), "--bus",
       bus->address(), "--log-folder", (home.root() / "log").string()},
      xvfb->display(), write.get());
  write.reset();
  if (!client || !waitForLine(out.get(), "collecting", 60))
    return state.SkipWithError("the exam did not start");
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));

  measureIdle(state, client->pid(), backend->pid(), idle);
  ::kill(client->pid(), SIGTERM);  // the student quits; the shutdown signs out
  waitForLine(out.get(), "ended", 120);
  client->wait(30);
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
  // The login pages' process, which the client starts from its own folder (a build of the client that
  // loads the web engine itself has none).
  std::error_code noLoginPages;
  fs::copy_file(fs::path(*executable).parent_path() / "quorvantis-login", folder.path() / "quorvantis-login",
                noLoginPages);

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
