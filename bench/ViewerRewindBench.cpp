// Rewinding a live showcase session, through the viewer's own command and
// with its HTTP front real: a 60-second session (a stimulus from the page
// every second), rewound to T again and again. Each rewind ends the running
// model and runs it anew from its start with the session's stimuli up to T,
// so it costs what T costs; the session stays T long after the first. Beside
// it, in the same run, the batch run of the same stimuli to T in process:
// what a rewind cannot beat.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "vrx/host/Viewer.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSessionMs = 60000;

vrx::host::RunOptions showcase() {
  vrx::host::RunOptions options;
  options.modelDir = std::string(VRX_EXAMPLES_DIR) + "/showcase";
  options.pluginPath = {VRX_PLUGIN_DIR};
  return options;
}

// A served showcase session, 60 s long, paused at its end.
class Session {
 public:
  Session() {
    vrx::host::ViewerOptions options;
    options.speed = 100;
    m_viewer = std::make_unique<vrx::host::Viewer>(options);
    std::string error;
    if (!m_viewer->listen(&error)) return;
    const std::string url = m_viewer->url();
    m_port = std::stoi(url.substr(url.rfind(':') + 1));
    m_token = url.substr(url.find("token=") + 6);
    m_runner = std::thread([this] {
      std::string why;
      m_viewer->run(showcase(), &why);
    });
    for (std::uint64_t t = 1000; t < kSessionMs; t += 1000) {
      if (!reach(t)) return;
      post("{\"do\":\"set\",\"item\":12,\"value\":\"" + std::to_string(t) + "\"}");
    }
    if (!reach(kSessionMs)) return;
    post(R"({"do":"pause"})");
    m_ready = true;
  }
  ~Session() {
    if (m_runner.joinable()) {
      post(R"({"do":"quit"})");
      m_viewer->stop();
      m_runner.join();
    }
  }
  bool ready() const { return m_ready; }
  nlohmann::json stats() {
    auto res = client().Get("/api/stats");
    return res && res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  // Rewinds to `t` and waits until the session goes on from there.
  bool rewind(std::uint64_t t) {
    const std::uint64_t before = stats().value("restarts", std::uint64_t{0});
    if (post("{\"do\":\"rewind\",\"to\":" + std::to_string(t) + "}") != 202) return false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stats().value("restarts", std::uint64_t{0}) > before) return true;
      std::this_thread::sleep_for(200us);
    }
    return false;
  }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", m_port);
    c.set_default_headers({{"X-Vrx-Token", m_token}});
    return c;
  }
  int post(const std::string& body) {
    auto res = client().Post("/api/command", body, "application/json");
    return res ? res->status : -1;
  }
  bool reach(std::uint64_t t) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const nlohmann::json s = stats();
      if (s.is_object() && s["t"].get<std::uint64_t>() >= t) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::unique_ptr<vrx::host::Viewer> m_viewer;
  std::thread m_runner;
  int m_port = 0;
  std::string m_token;
  bool m_ready = false;
};

void BM_RewindShowcaseSession(benchmark::State& state) {
  Session session;
  if (!session.ready()) return state.SkipWithError("the session did not reach 60 s");
  const std::uint64_t to = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    if (!session.rewind(to)) return state.SkipWithError("the rewind did not finish");
  }
  state.counters["viewerMs"] = session.stats().value("restartMs", 0.0);  // the viewer's own figure for the last
}
BENCHMARK(BM_RewindShowcaseSession)->Arg(1000)->Arg(30000)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The batch run of the model's own scenario and the session's stimuli up
// to `to`.
void BM_BatchRunToTheSameTime(benchmark::State& state) {
  const std::uint64_t to = static_cast<std::uint64_t>(state.range(0));
  char pattern[] = "/tmp/vrx-rewind-bench-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return state.SkipWithError("no scenario file");
  close(fd);
  {
    std::ifstream own(std::string(VRX_EXAMPLES_DIR) + "/showcase/scenario.cfg");
    std::ofstream scenario(pattern);
    for (std::string line; std::getline(own, line);)
      if (line.compare(0, 3, "at ") == 0 && std::stoull(line.substr(3)) <= to) scenario << line << "\n";
    for (std::uint64_t t = 1000; t < kSessionMs && t + 1 <= to; t += 1000) scenario << "at " << t + 1 << " set 12 " << t << "\n";
    scenario << "duration " << to << "\n";
  }
  vrx::host::RunOptions options = showcase();
  options.scenarioFile = pattern;
  for (auto _ : state) {
    std::ostringstream trace;
    std::string error;
    if (vrx::host::runModel(options, trace, &error) != vrx::host::kExitOk) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(trace.str().size());
  }
  std::remove(pattern);
}
BENCHMARK(BM_BatchRunToTheSameTime)->Arg(1000)->Arg(30000)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
