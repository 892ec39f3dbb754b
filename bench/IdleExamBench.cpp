// The whole client idle in a collecting exam with nothing happening: the exam driver (the sensor
// container headless, with every sensor the application starts) signed in at the stand-in backend with the
// built-in client configuration plus the session-log upload and keystroke counting, on a private Xvfb with
// a window manager and logind on a private bus. After the sensors have settled it measures, over the same
// stretch, the client's CPU share (utime + stime from /proc/<pid>/stat over wall time, the keystroke helper
// included) and its peak resident memory (VmHWM), beside the stand-in's own figures.
//
// Not a test and not run by ctest. Build and run by hand (the driver and the stand-in are found in the
// build tree, or through QV_EXAM_DRIVER and QV_STANDIN_BACKEND):
//   cmake --build build --target IdleExamBench container-exam-driver standin-backend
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
#include <sstream>
#include <string>
#include <thread>

#include "core/api/ClientConfiguration.h"
#include "runtime/UniqueFd.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/Xvfb.h"

namespace {

namespace fs = std::filesystem;

double secondsFromEnv(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atof(value) : fallback;
}

std::optional<fs::path> driverProgram() {
  if (const char* env = std::getenv("QV_EXAM_DRIVER"); env && *env) return fs::path(env);
  std::error_code ec;
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !ec && !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir / "tests" / "container" / "container-exam-driver";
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

// `pid` and its children (the keystroke helper).
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> out{pid};
  std::error_code ec;
  // Each thread lists the children it started itself.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) out.push_back(child);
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

void BM_IdleCollectingExam(benchmark::State& state) {
  const double settle = secondsFromEnv("QV_SETTLE_SECONDS", 20);
  const double idle = secondsFromEnv("QV_IDLE_SECONDS", 60);
  std::string why;
  const auto driver = driverProgram();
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

  qv::ClientConfiguration configuration = qv::ClientConfiguration::defaults();
  configuration.includeLogfile = true;
  configuration.keystrokePolltime = 60;
  backend->setState({{"clientConfiguration", nlohmann::json::parse(configuration.toJson().dump())}});

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
  qv::UniqueFd out(fds[0]);
  qv::UniqueFd write(fds[1]);
  auto client = qv::test::ChildProcess::spawn(
      {driver->string(), "--base-url", backend->baseUrl(), "--ca", backend->caFile().string(), "--bus",
       bus->address(), "--log-folder", (home.root() / "log").string()},
      xvfb->display(), write.get());
  write.reset();
  if (!client || !waitForLine(out.get(), "collecting", 60)) return state.SkipWithError("the exam did not start");
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));

  for (auto _ : state) {
    const auto pids = family(client->pid());
    std::map<pid_t, double> clientStart;
    for (pid_t pid : pids) clientStart[pid] = cpuSeconds(pid);
    const double standinStart = cpuSeconds(backend->pid());
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    double clientCpu = 0, clientPeak = 0, clientNow = 0;
    for (pid_t pid : family(client->pid())) {
      clientCpu += cpuSeconds(pid) - clientStart[pid];  // a child started meanwhile counts from 0
      clientPeak += statusMiB(pid, "VmHWM");
      clientNow += statusMiB(pid, "VmRSS");
    }
    const double standinCpu = cpuSeconds(backend->pid()) - standinStart;
    state.SetIterationTime(wall);
    state.counters["client_cpu_pct"] = 100 * clientCpu / wall;
    state.counters["client_peak_rss_MiB"] = clientPeak;
    state.counters["client_rss_MiB"] = clientNow;
    state.counters["client_processes"] = static_cast<double>(pids.size());
    state.counters["standin_cpu_pct"] = 100 * standinCpu / wall;
    state.counters["standin_peak_rss_MiB"] = statusMiB(backend->pid(), "VmHWM");
    std::printf("over %.0f s idle: client %.2f %% CPU, peak RSS %.1f MiB (now %.1f MiB, %zu processes); "
                "stand-in %.2f %% CPU, peak RSS %.1f MiB\n",
                wall, 100 * clientCpu / wall, clientPeak, clientNow, pids.size(), 100 * standinCpu / wall,
                statusMiB(backend->pid(), "VmHWM"));
  }
  ::kill(client->pid(), SIGTERM);  // the student quits; the shutdown signs out
  waitForLine(out.get(), "ended", 120);
  client->wait(30);
}

BENCHMARK(BM_IdleCollectingExam)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
