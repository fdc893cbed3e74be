// A served runner's processes: its sockets are none of a program's it
// starts, a SIGSTOP of its session does not keep a stop from ending it, and
// SIGKILL of it during a reload's trial leaves no process of its own, no
// folder in $TMPDIR and its port free.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProcessScan.h"
#include "support/ServedRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vrx::test::ServedRunner;

using vrx::test::eventually;
using vrx::test::procField;
using vrx::test::processesWith;
using vrx::test::readText;

// The process of `marker`'s that has `library` loaded: the served session.
pid_t sessionOf(const std::string& marker, const std::string& library) {
  for (pid_t pid : processesWith(marker))
    if (readText("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos) return pid;
  return -1;
}

// Whether a new listener can take `port` on the loopback address as a new
// --serve takes it (a port its connections left in TIME_WAIT is free to it).
bool portFree(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(s, 1) == 0;
  close(s);
  return free;
}

class ServedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_scratch.make("vrx-served"));
    scratch = m_scratch.scratch;
    tmp = m_scratch.tmp;
    marker = m_scratch.marker;
    plugins = scratch + "/plugins";
    fs::create_directories(plugins);
  }
  void TearDown() override { m_scratch.clear(); }  // and what a failed test left
  vrx::test::OwnTmpScratch m_scratch;
  void install(const std::string& variant) {
    const std::string next = plugins + "/.libreloadable.so.new";
    fs::copy_file(std::string(VRX_FIXTURE_DIR) + "/lib" + variant + ".so", next, fs::copy_options::overwrite_existing);
    fs::rename(next, plugins + "/libreloadable.so");
  }
  std::string scratch, tmp, plugins, marker;
};

// Every socket of the served session is close-on-exec: a program it starts
// (the trial's runner) holds neither the listening port nor a connection.
TEST_F(ServedProcessTest, TheSessionsSocketsAreCloseOnExec) {
  ServedRunner runner({"--watchdog", "0"}, "relay", {marker});
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.stats().is_object());  // a connection is open too
  // The session loads the model's plugins after it printed its address.
  pid_t session = -1;
  ASSERT_TRUE(eventually([&] { return (session = sessionOf(marker, "librelay.so")) > 0; }, 20s));
  const std::string fds = "/proc/" + std::to_string(session) + "/fd";
  int sockets = 0;
  for (const auto& e : fs::directory_iterator(fds)) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) != 0) continue;
    ++sockets;
    const std::string info = readText("/proc/" + std::to_string(session) + "/fdinfo/" + e.path().filename().string());
    const std::size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & 02000000, 0u) << "socket descriptor " << e.path().filename() << " is not close-on-exec";
  }
  EXPECT_GE(sockets, 1);
}

// SIGSTOP of the session (job control, a debugger) does not keep a stop
// asked of the runner from ending it.
TEST_F(ServedProcessTest, AStopEndsAStoppedSession) {
  ServedRunner runner({"--watchdog", "0"}, "relay", {marker});
  ASSERT_GT(runner.port, 0);
  // The session loads the model's plugins after it printed its address.
  pid_t session = -1;
  ASSERT_TRUE(eventually([&] { return (session = sessionOf(marker, "librelay.so")) > 0; }, 20s));
  kill(session, SIGSTOP);
  ASSERT_TRUE(eventually([&] { return procField(session, "State").compare(0, 1, "T") == 0; }, 10s));
  runner.signal(SIGTERM);
  EXPECT_NE(runner.wait(20s), -1) << "the runner did not end while its session was stopped";
}

// A served plugin's forked copy ends with the session: the port is free
// for a new --serve when the runner has ended.
TEST_F(ServedProcessTest, AServedPluginsForkEndsWithTheSession) {
  const std::string model = scratch + "/model";
  fs::create_directories(model);
  std::ofstream(model + "/model.cfg") << "plugin processhostile\n";
  std::ofstream(model + "/settings.cfg") << "text hostile = fork-and-sleep\n";
  std::ofstream(model + "/scenario.cfg") << "duration 1000\n";
  int port = 0;
  {
    ServedRunner runner({"--watchdog", "0", "--plugins", VRX_FIXTURE_DIR}, model, {marker});
    ASSERT_GT(runner.port, 0);
    port = runner.port;
    // The session and its fork: both have the plugin loaded.
    const auto withPlugin = [&] {
      int n = 0;
      for (pid_t pid : processesWith(marker))
        n += readText("/proc/" + std::to_string(pid) + "/maps").find("libprocesshostile.so") != std::string::npos;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return withPlugin() >= 2; }, 20s)) << "the plugin's fork did not start";
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.wait(20s), 0);
  }
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = processesWith(marker)).empty(); }, 1000ms))
      << left.size() << " processes left, the first " << (left.empty() ? 0 : left.front());
  EXPECT_TRUE(eventually([&] { return portFree(port); }, 1000ms)) << "port " << port << " is still held";
}

// A served runner started with SIGCHLD ignored still sees its trial crash:
// the reload is refused, not taken.
TEST_F(ServedProcessTest, ATrialThatCrashesIsRefusedWithSigchldIgnored) {
  install("reloadable1");
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);  // inherited by the runner through its exec
  ServedRunner runner({"--speed", "10", "--plugins", plugins}, std::string(VRX_E2E_MODELS) + "/reload", {marker});
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(100));
  ASSERT_EQ(runner.post(R"({"do":"set","item":0,"value":"5"})"), 202);
  install("reloadablecrash");
  runner.helloWhen([](const nlohmann::json& s) { return s["changed"] == nlohmann::json::array({"libreloadable.so"}); });
  ASSERT_EQ(runner.post(R"({"do":"reload"})"), 202);
  const nlohmann::json h = runner.helloWhen([](const nlohmann::json& s) { return s["note"].value("what", "") == "reload"; });
  EXPECT_EQ(h["note"]["ok"], false) << h["note"].dump();
  EXPECT_NE(h["note"].value("text", "").find("crashed: segmentation fault"), std::string::npos) << h["note"].dump();
}

// SIGKILL of a served runner while a reload's trial runs (held in a plugin
// call): 1 s later no process of its own is left, nothing of it is in
// $TMPDIR, and its port takes a new listener.
TEST_F(ServedProcessTest, NothingOutlivesARunnerKilledDuringATrial) {
  install("reloadable1");
  const std::string hold = scratch + "/hold";
  int port = 0;
  {
    ServedRunner runner({"--speed", "10", "--plugins", plugins}, std::string(VRX_E2E_MODELS) + "/reload",
                        {marker, "VRX_FIXTURE_HOLD=" + hold});
    ASSERT_GT(runner.port, 0);
    port = runner.port;
    ASSERT_TRUE(runner.reach(100));
    ASSERT_EQ(runner.post(R"({"do":"set","item":0,"value":"5"})"), 202);
    std::ofstream(hold) << "hold\n";
    install("reloadablehold");
    runner.helloWhen([](const nlohmann::json& s) { return s["changed"] == nlohmann::json::array({"libreloadable.so"}); });
    ASSERT_EQ(runner.post(R"({"do":"reload"})"), 202);
    ASSERT_TRUE(eventually([&] { return fs::exists(hold + ".held"); }, 30s)) << "the trial never reached the stimulus";
    runner.signal(SIGKILL);
    EXPECT_EQ(runner.wait(10s), 128 + SIGKILL);
  }
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = processesWith(marker)).empty(); }, 1000ms))
      << left.size() << " processes left, the first " << (left.empty() ? 0 : left.front()) << " ("
      << (left.empty() ? "" : procField(left.front(), "Name")) << ")";
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(tmp))  // the runner's all are vrx-*, unlike a sanitizer runtime's
    if (e.path().filename().string().rfind("vrx-", 0) == 0) folders.push_back(e.path().filename().string());
  EXPECT_TRUE(folders.empty()) << "left in $TMPDIR: " << (folders.empty() ? "" : folders.front());
  // A process in its exit has let go of its environment before its
  // descriptors: the port is looked at until the listener is closed too.
  EXPECT_TRUE(eventually([&] { return portFree(port); }, 1000ms)) << "port " << port << " is still held";
}

}  // namespace
