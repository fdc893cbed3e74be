// A vrx-runner --serve process on the loopback address for the viewer's
// end-to-end tests: its address and token read from its first line, small
// HTTP helpers, and the page's starting state (the stream's hello) as JSON.
#ifndef VRX_TESTS_SERVEDRUNNER_H
#define VRX_TESTS_SERVEDRUNNER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/RunnerProcess.h"

namespace vrx {
namespace test {

using namespace std::chrono_literals;

// Starts `vrx-runner --serve 127.0.0.1:0 ... <example model>`; its stdout
// is `*out`; `environment` adds NAME=VALUE entries. -1 when it could not be
// started.
inline pid_t startServing(const std::vector<std::string>& extra, const std::string& model, int* out,
                          const std::vector<std::string>& environment = {}) {
  std::vector<std::string> args = {"--serve", "127.0.0.1:0", "--plugins", VRX_PLUGIN_DIR};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(model.find('/') == std::string::npos ? std::string(VRX_EXAMPLES_DIR) + "/" + model : model);
  return vrx::test::startRunner(args, out, false, std::string(), environment);
}

// A runner serving a model, stopped (and if need be killed) at the end.
class ServedRunner {
 public:
  explicit ServedRunner(const std::vector<std::string>& extra, const std::string& model = "showcase",
                        const std::vector<std::string>& environment = {}) {
    int out = -1;
    m_pid = startServing(extra, model, &out, environment);
    if (m_pid < 0) return;
    // The first line names the address: "viewer: open http://127.0.0.1:PORT/?token=T".
    std::string line;
    char c;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    fcntl(out, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = read(out, &c, 1);
      if (n == 1 && c == '\n') break;
      if (n == 1) line += c;
      if (n == 0) break;
      if (n < 0) std::this_thread::sleep_for(5ms);
    }
    m_stdout = out;
    const std::string prefix = "viewer: open http://127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) return;
    const std::size_t slash = line.find('/', prefix.size());
    port = std::stoi(line.substr(prefix.size(), slash - prefix.size()));
    token = line.substr(line.find("token=") + 6);
  }
  ~ServedRunner() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      wait(10s);
      if (exitCode < 0) kill(m_pid, SIGKILL), wait(5s);
    }
    if (m_stdout >= 0) close(m_stdout);
  }
  // Sends `signal` to the runner while it runs.
  bool signal(int signal) const { return m_pid > 0 && kill(m_pid, signal) == 0; }
  // Waits for the runner to end; its exit code, -1 when it is still running.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (exitCode < 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return exitCode;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    c.set_tcp_nodelay(true);
    c.set_default_headers({{"X-Vrx-Token", token}});
    return c;
  }
  int post(const std::string& body, std::string* answer = nullptr) const {
    auto res = client().Post("/api/command", body, "application/json");
    if (!res) return -1;
    if (answer != nullptr) *answer = res->body;
    return res->status;
  }
  nlohmann::json stats() const {
    auto res = client().Get("/api/stats");
    return res && res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  // Waits until the virtual clock passes `t`.
  bool reach(std::uint64_t t, std::chrono::seconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const nlohmann::json s = stats();
      if (s.is_object() && s["t"].get<std::uint64_t>() >= t) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The state a page opened now starts from: the stream's first message.
  nlohmann::json hello() const {
    std::string got;
    httplib::Client c = client();
    c.Get("/api/stream", [&](const char* data, size_t n) {
      got.append(data, n);
      return got.find("\n\n") == std::string::npos;
    });
    const std::size_t start = got.find("data: "), end = got.find("\n\n");
    if (start == std::string::npos || end == std::string::npos) return nlohmann::json();
    return nlohmann::json::parse(got.substr(start + 6, end - start - 6), nullptr, false);
  }
  // Waits until the hello satisfies `condition`; the last hello seen.
  nlohmann::json helloWhen(const std::function<bool(const nlohmann::json&)>& condition,
                           std::chrono::seconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json h;
    while (std::chrono::steady_clock::now() < deadline) {
      h = hello();
      if (h.is_object() && condition(h)) return h;
      std::this_thread::sleep_for(20ms);
    }
    return h;
  }

  int port = 0;
  std::string token;
  int exitCode = -1;

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
};

// Waits for a finished session's recording: its scenario.cfg and
// expected.trace, or "" when it does not come.
inline std::pair<std::string, std::string> recording(const ServedRunner& runner) {
  httplib::Client client = runner.client();
  httplib::Result scenario = client.Get("/api/scenario.cfg");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((!scenario || scenario->status != 200) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    scenario = client.Get("/api/scenario.cfg");
  }
  if (!scenario || scenario->status != 200) return {};
  httplib::Result trace = client.Get("/api/expected.trace");
  if (!trace || trace->status != 200) return {};
  return {scenario->body, trace->body};
}

}  // namespace test
}  // namespace vrx

#endif
