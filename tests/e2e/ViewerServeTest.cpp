// vrx-runner --serve over the loopback address: the refusals, a recorded
// session replayed by a batch run, and a bounded load of stream clients and
// commands while the showcase ticks.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServedRunner.h"

namespace {

using namespace std::chrono_literals;
using vrx::test::ServedRunner;
using vrx::test::startServing;
using vrx::test::recording;

const char* const kGroup = "d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719";
const char* const kListened = "3fb0949e-e8bb-4761-9442-498412daa5c9";

std::string eventCommand(int value) {
  return std::string("{\"do\":\"event\",\"group\":\"") + kGroup + "\",\"event\":\"" + kListened +
         "\",\"integers\":[" + std::to_string(value) + "]}";
}

TEST(ViewerServeTest, RefusesWhatIsNotTheSessionsAndLeavesTheModelUntouched) {
  ServedRunner runner({"--max-clients", "2"});
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(1));
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string line;
  };
  const std::string host = "127.0.0.1:" + std::to_string(runner.port);
  const httplib::Headers good = {{"X-Vrx-Token", runner.token}};
  const Case cases[] = {
      {"no token", {}, R"({"do":"pause"})", 403, "forbidden: no session token"},
      {"wrong token", {{"X-Vrx-Token", std::string(runner.token.size(), '0')}}, R"({"do":"pause"})", 403,
       "forbidden: wrong session token"},
      {"short token", {{"X-Vrx-Token", runner.token.substr(1)}}, R"({"do":"pause"})", 403, "wrong session token"},
      {"the token less its last digit", {{"X-Vrx-Token", runner.token.substr(0, runner.token.size() - 1)}},
       R"({"do":"pause"})", 403, "wrong session token"},
      {"the token and one more digit", {{"X-Vrx-Token", runner.token + "0"}}, R"({"do":"pause"})", 403,
       "wrong session token"},
      {"Origin null", {{"X-Vrx-Token", runner.token}, {"Origin", "null"}}, R"({"do":"pause"})", 403,
       "forbidden: Origin 'null'"},
      {"token in a foreign cookie", {{"Cookie", "other_vrx_token=" + runner.token}}, R"({"do":"pause"})", 403,
       "no session token"},
      {"token in another port's cookie", {{"Cookie", "vrx_token_1=" + runner.token}}, R"({"do":"pause"})", 403,
       "no session token"},
      {"two Host headers", {{"X-Vrx-Token", runner.token}, {"Host", host}, {"Host", "evil.example"}}, R"({"do":"pause"})",
       403, "forbidden: one Host header"},
      {"foreign Host", {{"X-Vrx-Token", runner.token}, {"Host", "evil.example:" + std::to_string(runner.port)}},
       R"({"do":"pause"})", 403, "forbidden: Host 'evil.example:"},
      {"foreign Origin", {{"X-Vrx-Token", runner.token}, {"Origin", "http://evil.example"}}, R"({"do":"pause"})", 403,
       "forbidden: Origin 'http://evil.example'"},
      {"another port's Origin", {{"X-Vrx-Token", runner.token}, {"Origin", "http://127.0.0.1:1"}}, R"({"do":"pause"})",
       403, "forbidden: Origin"},
      {"unknown command", good, R"({"do":"explode"})", 400, "unknown command 'explode'"},
      {"malformed JSON", good, R"({"do":)", 400, "one JSON object"},
      {"bad value", good, R"({"do":"set","item":12,"value":"x"})", 400, "item 12: 'x' is not a 32-bit integer"},
      {"unknown item", good, R"({"do":"set","item":99,"value":"1"})", 400, "item 99 is not in the datapool file"},
      {"bad event", good, R"({"do":"event","group":"g","event":"e"})", 400, "identifiers are 36 characters"},
  };
  for (const Case& c : cases) {
    httplib::Client client("127.0.0.1", runner.port);
    auto res = client.Post("/api/command", c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_NE(res->body.find(c.line), std::string::npos) << c.name << ": " << res->body;
    EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << c.name;
  }
  // A body over 64 KB is refused before it is read as a command.
  httplib::Client client = runner.client();
  auto big = client.Post("/api/command", std::string(100 * 1024, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // The page and the streams want the token too; the page's cookie works.
  httplib::Client bare("127.0.0.1", runner.port);
  auto page = bare.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  page = bare.Get(("/?token=" + runner.token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string cookie = "vrx_token_" + std::to_string(runner.port) + "=" + runner.token;
  EXPECT_NE(page->get_header_value("Set-Cookie").find(cookie + "; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos);
  auto withCookie = bare.Get("/api/stats", {{"Cookie", cookie}});
  ASSERT_TRUE(withCookie);
  EXPECT_EQ(withCookie->status, 200);
  // Nothing refused reached the model: no stimulus accepted, not paused.
  const nlohmann::json s = runner.stats();
  EXPECT_EQ(s["commands"], 0);
  EXPECT_EQ(s["paused"], false);

  // Too many clients: the third stream of two allowed is refused.
  std::atomic<bool> stop{false};
  std::vector<std::thread> streams;
  std::atomic<int> open{0};
  for (int i = 0; i < 2; ++i) {
    streams.emplace_back([&] {
      httplib::Client c = runner.client();
      c.Get("/api/stream", [&](const char*, size_t) {
        static thread_local bool counted = false;
        if (!counted) counted = true, ++open;
        return !stop.load();
      });
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(open.load(), 2);
  auto third = runner.client().Get("/api/stream");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->body, "too many clients: at most 2 update streams\n");
  stop = true;
  for (std::thread& t : streams) t.join();
}

// The example folder with a recorded scenario, under the same folder name
// (the trace's first line names it), run as a batch: gives `trace`.
void expectReplay(const std::string& model, const std::string& scenario, const std::string& trace) {
  char pattern[] = "/tmp/vrx-replay-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/" + model;
  ASSERT_EQ(std::system(("cp -r " + std::string(VRX_EXAMPLES_DIR) + "/" + model + " " + folder).c_str()), 0);
  std::ofstream(folder + "/scenario.cfg") << scenario;
  const vrx::test::Outcome replay = vrx::test::runRunner({"--plugins", VRX_PLUGIN_DIR, folder}, pattern);
  EXPECT_EQ(replay.exit, 0) << replay.err;
  EXPECT_TRUE(replay.out == trace) << "the replay differs from the recorded trace";
  std::system(("rm -rf " + std::string(pattern)).c_str());
}

// A session through the HTTP interface, finished, downloaded and replayed by
// a batch run: the same trace, byte for byte.
TEST(ViewerServeTest, AFinishedSessionReplaysToTheSameTrace) {
  ServedRunner runner({"--speed", "20"});
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(600));
  EXPECT_EQ(runner.post(R"({"do":"set","item":12,"value":"42"})"), 202);
  ASSERT_TRUE(runner.reach(1500));
  EXPECT_EQ(runner.post(eventCommand(42)), 202);
  EXPECT_EQ(runner.post(R"({"do":"pause"})"), 202);
  EXPECT_EQ(runner.post(R"({"do":"set","item":12,"value":"7"})"), 202);  // applies while paused
  EXPECT_EQ(runner.post(R"({"do":"step","to":"next-task"})"), 202);
  EXPECT_EQ(runner.post(R"({"do":"step","ms":700})"), 202);
  EXPECT_EQ(runner.post(R"({"do":"speed","factor":50})"), 202);
  EXPECT_EQ(runner.post(R"({"do":"resume"})"), 202);
  ASSERT_TRUE(runner.reach(4000));
  std::string answer;
  EXPECT_EQ(runner.post(R"({"do":"set","item":12,"value":"x"})", &answer), 400);
  EXPECT_EQ(runner.post(R"({"do":"finish"})"), 202);

  const auto [scenario, trace] = recording(runner);
  ASSERT_NE(scenario, "");
  EXPECT_NE(scenario.find(" set 12 42\n"), std::string::npos) << scenario;
  EXPECT_NE(scenario.find(" set 12 7\n"), std::string::npos) << scenario;
  EXPECT_NE(scenario.find(std::string(" event ") + kGroup + " " + kListened + " 42\n"), std::string::npos);
  EXPECT_NE(trace.find("event d9eb3fc6"), std::string::npos);
  EXPECT_NE(trace.find("\nend\nhost blocks left: 0\n"), std::string::npos);
  // The clock on the pages ends where the recording does.
  const std::string last = scenario.substr(scenario.rfind("duration ") + 9);
  EXPECT_EQ(runner.stats()["t"].get<std::uint64_t>(), std::stoull(last));
  // The session is over: no more stimuli; quitting ends the runner cleanly.
  EXPECT_EQ(runner.post(R"({"do":"set","item":12,"value":"1"})"), 409);
  for (const char* command : {R"({"do":"pause"})", R"({"do":"step","ms":10})", R"({"do":"finish"})"})
    EXPECT_EQ(runner.post(command), 409) << command;
  EXPECT_EQ(runner.post(R"({"do":"quit"})"), 202);
  EXPECT_EQ(runner.wait(10s), 0);
  expectReplay("showcase", scenario, trace);
}

// Texts as long as a command may carry, until the recording is as large as
// a scenario file may be: the next one is refused with the reason, and
// what was recorded replays.
TEST(ViewerServeTest, ARecordingAtTheFileBoundIsRefusedMoreAndReplays) {
  ServedRunner runner({"--speed", "100"});
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(1));
  std::string answer;
  int accepted = 0, status = 202;
  for (int i = 0; i < 200 && status == 202; ++i) {
    const std::string text(60000, static_cast<char>('a' + i % 26));
    status = runner.post("{\"do\":\"set\",\"item\":17,\"value\":\"\\\"" + text + "\\\"\"}", &answer);
    accepted += status == 202;
  }
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer, "the recording is full: a scenario file has at most 4194304 bytes\n");
  EXPECT_GT(accepted, 60);
  EXPECT_EQ(runner.post(R"({"do":"finish"})"), 202);
  const auto [scenario, trace] = recording(runner);
  ASSERT_NE(scenario, "");
  EXPECT_LE(scenario.size(), 4194304u);
  EXPECT_EQ(runner.post(R"({"do":"quit"})"), 202);
  EXPECT_EQ(runner.wait(20s), 0);
  expectReplay("showcase", scenario, trace);
}

// Pages that open a stream, read its hello and reset, again and again,
// never stop the run: the virtual clock moves on in every second.
TEST(ViewerServeTest, AReconnectStormDoesNotStopTheClock) {
  ServedRunner runner({"--speed", "100"});
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(1));
  std::atomic<bool> stop{false};
  std::atomic<int> hellos{0};
  std::vector<std::thread> storm;
  const std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(runner.port) +
                              "\r\nX-Vrx-Token: " + runner.token + "\r\n\r\n";
  for (int c = 0; c < 16; ++c) {
    storm.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(runner.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
          std::string got;
          char buffer[4096];
          ssize_t n;
          while (got.find("\"kind\":\"hello\"") == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
          hellos += got.find("\"kind\":\"hello\"") != std::string::npos;
        }
        const linger reset = {1, 0};  // close with a reset, as a killed tab does
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
      }
    });
  }
  std::vector<std::uint64_t> samples;
  for (int s = 0; s < 5; ++s) {
    const nlohmann::json stats = runner.stats();
    ASSERT_TRUE(stats.is_object());
    samples.push_back(stats["t"].get<std::uint64_t>());
    std::this_thread::sleep_for(1s);  // the sampling period, not a wait for something
  }
  stop = true;
  for (std::thread& t : storm) t.join();
  EXPECT_GT(hellos.load(), 16);
  for (std::size_t s = 1; s < samples.size(); ++s)
    EXPECT_GT(samples[s], samples[s - 1]) << "no virtual time passed in second " << s << " of the storm";
  EXPECT_TRUE(runner.stats().is_object()) << "the server stopped answering";
}

// SIGTERM at any moment ends the runner cleanly, also the instant the
// address line appears, before the server thread may have started
// accepting: the line is read with a blocking read and the signal follows.
TEST(ViewerServeTest, ATerminationRightAfterTheAddressLineEndsTheRunner) {
  for (int i = 0; i < 30; ++i) {
    int out = -1;
    const pid_t pid = startServing({}, "relay", &out);
    ASSERT_GT(pid, 0);
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') {
    }
    kill(pid, SIGTERM);
    close(out);
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (ended != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "run " << i << " did not end after SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "run " << i << " ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << i;
  }
}

// A stop asked of a served runner in any of the ways a terminal or a
// service manager asks ends the session as the page's own end would: exit 0,
// the -o trace whole to its last line, the private plugin copies removed.
TEST(ViewerServeTest, EveryStopSignalEndsTheSessionCleanly) {
  for (const int stop : {SIGTERM, SIGHUP, SIGINT}) {
    const std::string label = std::string("signal ") + strsignal(stop);
    const std::string scratch = ::testing::TempDir() + "serve-stop-" + std::to_string(getpid()) + "-" +
                                std::to_string(stop);
    const std::string tmp = scratch + "/tmp", traceFile = scratch + "/session.trace";
    std::system(("rm -rf '" + scratch + "' && mkdir -p '" + tmp + "'").c_str());
    int code = -1;
    {
      ServedRunner runner({"--speed", "20", "-o", traceFile}, "showcase", {"TMPDIR=" + tmp});
      ASSERT_GT(runner.port, 0) << label;
      ASSERT_TRUE(runner.reach(200)) << label;
      runner.signal(stop);
      code = runner.wait(20s);
    }
    EXPECT_EQ(code, 0) << label;
    std::ifstream in(traceFile);
    std::string line, last, ended;
    while (std::getline(in, line)) {
      if (line == "end") ended = line;
      last = line;
    }
    EXPECT_EQ(ended, "end") << label << ": the trace has no end line";
    EXPECT_EQ(last.rfind("host blocks left: ", 0), 0u) << label << ": the trace ends with '" << last << "'";
    std::string left;
    if (DIR* folder = opendir(tmp.c_str())) {
      while (const dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') left += std::string(entry->d_name) + " ";
      closedir(folder);
    }
    EXPECT_EQ(left, "") << label << ": left in $TMPDIR";
    std::system(("rm -rf '" + scratch + "'").c_str());
  }
}

// 50 update streams and 2,000 commands while the showcase ticks at 20x:
// every command is taken and applied, no stream falls behind, the run goes
// on and memory stays bounded. How late the ticks run depends on the
// machine: scripts/viewer-load measures it.
TEST(ViewerServeTest, FiftyStreamsAndTwoThousandCommandsWhileTheShowcaseTicks) {
  ServedRunner runner({"--speed", "20"});
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(1));
  std::atomic<bool> stop{false};
  std::atomic<long> bytes{0};
  std::atomic<int> opened{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < 50; ++i) {
    streams.emplace_back([&] {
      httplib::Client c = runner.client();
      bool first = true;
      c.Get("/api/stream", [&](const char*, size_t n) {
        if (first) first = false, ++opened;
        bytes += static_cast<long>(n);
        return !stop.load();
      });
    });
  }
  const auto openBy = std::chrono::steady_clock::now() + 20s;
  while (opened.load() < 50 && std::chrono::steady_clock::now() < openBy) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(opened.load(), 50);

  constexpr int kCommands = 2000, kSenders = 4;
  std::atomic<int> accepted{0}, failed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      httplib::Client c = runner.client();
      c.set_keep_alive(true);
      for (int i = s; i < kCommands; i += kSenders) {
        const std::string body = i % 10 == 0 ? eventCommand(1000 + i)
                                             : "{\"do\":\"set\",\"item\":12,\"value\":\"" + std::to_string(1000 + i) + "\"}";
        auto res = c.Post("/api/command", body, "application/json");
        (res && res->status == 202 ? accepted : failed)++;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  // Two more ticks after the load (scripts/viewer-load asks for more); a
  // slow or busy machine gets time for them.
  const char* more = std::getenv("VRX_VIEWER_LOAD_MS");
  const std::uint64_t after = more != nullptr ? std::strtoull(more, nullptr, 10) : 1000;
  const nlohmann::json before = runner.stats();
  const bool ticked = before.is_object() && runner.reach(before["t"].get<std::uint64_t>() + after, 120s);
  const nlohmann::json stats = runner.stats();
  stop = true;
  for (std::thread& t : streams) t.join();
  ASSERT_TRUE(ticked) << before.dump() << " then " << stats.dump();

  EXPECT_EQ(accepted.load(), kCommands);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stats["commands"], kCommands);  // every one applied
  EXPECT_EQ(stats["dropped"], 0);
  EXPECT_GT(bytes.load(), 50L * 1000);
  EXPECT_LT(stats["peakResidentKb"].get<long>(), 512 * 1024) << stats.dump();
  EXPECT_GT(stats["lateness"]["count"].get<int>(), 0) << stats.dump();
  std::printf("viewer load: %s\n", stats.dump().c_str());
}

}  // namespace
