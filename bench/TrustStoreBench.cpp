// The client's CPU per HTTPS request to the stand-in backend when the deployment names a CA file (as the
// tests and the demo do): each new connection's TLS set-up is where the trust anchors come in. Measured as
// this process's user + system time (the curl worker does nearly all of it) per completed request, beside
// the wall time. The stand-in runs in a child process of its own, so its work is not counted.
//
// Not run by ctest. Build and run by hand:
//   cmake --build build --target TrustStoreBench standin-backend && build/bench/TrustStoreBench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "core/Settings.h"
#include "core/api/Endpoint.h"
#include "core/api/URLRequest.h"
#include "core/http/CurlTransport.h"
#include "runtime/Semaphore.h"
#include "support/StandinBackend.h"

namespace {

using namespace qv;

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// state.range(0): 1 asks the server to close each connection, so that every request sets up TLS anew (as
// an idle client's spaced requests do); 0 lets libcurl keep one connection.
void BM_HeartbeatWithCaFile(benchmark::State& state) {
  std::string why;
  auto backend = test::StandinBackend::start(&why);
  if (!backend) {
    state.SkipWithError(why.c_str());
    return;
  }
  Settings settings = Settings::testDefaults();
  settings.backendBaseUrl = backend->baseUrl();
  settings.caFile = backend->caFile();
  auto transport = CurlTransport::make(CurlRuntime::make(), {.caFile = backend->caFile()});
  auto request = URLRequest::make(settings, Endpoint::heartbeat("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  if (!request) {
    state.SkipWithError("no request");
    return;
  }
  if (state.range(0) == 1) request->headers.emplace_back("Connection", "close");
  Semaphore done;
  int failures = 0;
  std::string firstFailure;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    transport->start(*request, [&](TransportResult r) {
      if (r.error && failures++ == 0) firstFailure = r.error->description;
      done.signal();
    });
    done.wait();
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  state.counters["cpu_ms_per_request"] =
      benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
  state.counters["failures"] = failures;
  if (failures > 0) state.SetLabel("first failure: " + firstFailure);
}
BENCHMARK(BM_HeartbeatWithCaFile)
    ->ArgName("newConnection")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
