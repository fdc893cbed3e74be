// The viewer's rewind and reload over the loopback address: a rewound
// session is what a batch run of its stimuli up to that time gives, and a
// rebuilt plugin is taken into a running session only when it replays the
// session without failing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "support/ServedRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrx::test::ServedRunner;

// The time of the first trace line of the hello that has `text`; -1 when none.
long long timeOf(const json& hello, const std::string& text) {
  for (const json& line : hello["trace"])
    if (line.value("text", "") == text) return line.value("t", -1LL);
  return -1;
}

std::string itemValue(const json& hello, std::uint32_t id) {
  for (const json& item : hello["items"])
    if (item["id"] == id) return item["value"];
  return "(no item)";
}

// Each item's last committed value in a text trace.
std::map<std::string, std::string> committed(const std::string& trace) {
  std::map<std::string, std::string> values;
  // " 11=42, 18=length 999 window 500+2 {500: \"line 500\", ...}": an item
  // starts where ", <id>=" does (a list's own ", " is followed by "<n>:").
  const std::regex commit(R"(^t=\d+ commit: (.*)$)"), start(R"((?:^|, )(\d+)=)");
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, commit)) continue;
    const std::string items = m[1];
    std::vector<std::smatch> starts;
    for (auto it = std::sregex_iterator(items.begin(), items.end(), start); it != std::sregex_iterator(); ++it)
      starts.push_back(*it);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t from = static_cast<std::size_t>(starts[i].position(0) + starts[i].length(0));
      const std::size_t to = i + 1 < starts.size() ? static_cast<std::size_t>(starts[i + 1].position(0)) : items.size();
      values[starts[i][1]] = items.substr(from, to - from);
    }
  }
  return values;
}

// A scratch folder, gone at the end of the test.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/vrx-restart-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(path); }
  std::string path;
};

// A batch run of `model` (a folder) with `scenario` in a copy under the same
// folder name: its stdout, with the exit code checked.
std::string batchRun(const std::string& model, const std::string& scenario, const std::vector<std::string>& extra) {
  Scratch scratch;
  const std::string folder = scratch.path + "/" + fs::path(model).filename().string();
  fs::copy(model, folder, fs::copy_options::recursive);
  std::ofstream(folder + "/scenario.cfg") << scenario;
  std::vector<std::string> args = extra;
  args.push_back(folder);
  const vrx::test::Outcome run = vrx::test::runRunner(args, scratch.path);
  EXPECT_EQ(run.exit, 0) << run.err;
  return run.out;
}

// A session with two stimuli of its own, rewound to just before the second:
// the page then shows what a batch run of the model with the first stimulus
// up to that time shows, the second is gone from the session, and the
// recording is that batch run's scenario and trace.
TEST(ViewerRestartTest, ARewoundSessionIsTheBatchRunOfItsStimuliUpToThatTime) {
  Scratch scratch;
  const std::string traceFile = scratch.path + "/session.trace";
  ServedRunner runner({"--speed", "20", "-o", traceFile});
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(2400));  // past the scenario's own stimuli (100 to 2200)
  ASSERT_EQ(runner.post(R"({"do":"set","item":12,"value":"43"})"), 202);
  // Applied at the next millisecond the run takes its commands, which a busy
  // machine may make later than the clock shown: the second waits for the
  // first to be in the trace.
  const json first = runner.helloWhen([](const json& h) { return timeOf(h, "scenario set 12 43") > 0; });
  ASSERT_TRUE(runner.reach(static_cast<std::uint64_t>(timeOf(first, "scenario set 12 43")) + 800));
  ASSERT_EQ(runner.post(R"({"do":"set","item":12,"value":"7"})"), 202);
  const json applied = runner.helloWhen([](const json& h) { return timeOf(h, "scenario set 12 7") > 0; });
  ASSERT_TRUE(runner.reach(static_cast<std::uint64_t>(timeOf(applied, "scenario set 12 7")) + 800));
  ASSERT_EQ(runner.post(R"({"do":"pause"})"), 202);
  const json before = runner.hello();
  const long long at43 = timeOf(before, "scenario set 12 43"), at7 = timeOf(before, "scenario set 12 7");
  ASSERT_GT(at43, 2200);
  ASSERT_GT(at7, at43);
  const std::uint64_t now = runner.stats()["t"];

  std::string answer;
  EXPECT_EQ(runner.post("{\"do\":\"rewind\",\"to\":" + std::to_string(now + 100000) + "}", &answer), 409);
  EXPECT_NE(answer.find("is past the session's time"), std::string::npos) << answer;
  EXPECT_EQ(runner.post(R"({"do":"rewind"})", &answer), 400);

  const long long to = at7 - 1;
  ASSERT_EQ(runner.post("{\"do\":\"rewind\",\"to\":" + std::to_string(to) + "}"), 202);
  const json after = runner.helloWhen([](const json& h) { return h["note"].value("what", "") == "rewind"; });
  EXPECT_EQ(after["note"]["text"], "rewound to t=" + std::to_string(to) + "; 1 stimuli kept, 1 dropped");
  EXPECT_EQ(after["t"], to);
  const json stats = runner.stats();
  EXPECT_EQ(stats["t"], to);
  EXPECT_EQ(stats["paused"], true) << "a rewound session goes on paused";
  EXPECT_EQ(timeOf(after, "scenario set 12 7"), -1) << "the dropped stimulus is still in the trace";
  EXPECT_EQ(timeOf(after, "scenario set 12 43"), at43);

  // The batch run of the model's own stimuli and the kept one, to the time
  // rewound to.
  std::string scenario;
  std::ifstream own(std::string(VRX_EXAMPLES_DIR) + "/showcase/scenario.cfg");
  for (std::string line; std::getline(own, line);)
    if (line.compare(0, 3, "at ") == 0) scenario += line + "\n";
  scenario += "at " + std::to_string(at43) + " set 12 43\nduration " + std::to_string(to) + "\n";
  const std::string batch = batchRun(std::string(VRX_EXAMPLES_DIR) + "/showcase", scenario, {"--plugins", VRX_PLUGIN_DIR});
  std::map<std::string, std::string> values = committed(batch);
  ASSERT_GT(values.size(), 5u);
  for (const auto& v : values) EXPECT_EQ(itemValue(after, std::stoul(v.first)), v.second) << "item " << v.first;

  ASSERT_EQ(runner.post(R"({"do":"finish"})"), 202);
  const auto [recorded, trace] = vrx::test::recording(runner);
  EXPECT_EQ(recorded, scenario);
  EXPECT_TRUE(trace == batch) << "the session's trace after the rewind is not the batch run's";
  EXPECT_EQ(runner.post(R"({"do":"quit"})"), 202);
  EXPECT_EQ(runner.wait(20s), 0);
  EXPECT_TRUE(vrx::test::readAll(traceFile) == batch) << "the -o file is not the session as it now stands";
}

// A rewind to the session's own time is taken, and keeps the stimulus
// applied at that very time; rewinds that follow it, arriving while its
// replay runs (a double click on the time line, or many), are judged against
// the session's time, not against how far the replay has come: each is
// taken in turn.
TEST(ViewerRestartTest, RewindsToTheSessionsOwnTimeAreTakenWhileAReplayRuns) {
  ServedRunner runner({"--paused"});
  ASSERT_GT(runner.port, 0);
  ASSERT_EQ(runner.helloWhen([](const json& h) { return h.value("started", false); }).value("started", false), true);
  ASSERT_EQ(runner.post(R"({"do":"step","ms":700})"), 202);
  ASSERT_TRUE(runner.reach(700));
  ASSERT_EQ(runner.post(R"({"do":"set","item":12,"value":"43"})"), 202);  // paused: at the next ms, and the clock there
  const json applied = runner.helloWhen([](const json& h) { return timeOf(h, "scenario set 12 43") > 0; });
  const long long at = timeOf(applied, "scenario set 12 43");
  ASSERT_GT(at, 700);
  ASSERT_TRUE(runner.reach(static_cast<std::uint64_t>(at)));
  ASSERT_EQ(runner.stats()["t"], at) << "the session's time is the stimulus's";

  const std::string rewind = "{\"do\":\"rewind\",\"to\":" + std::to_string(at) + "}";
  const std::string kept = "rewound to t=" + std::to_string(at) + "; 1 stimuli kept, 0 dropped";
  std::string answer;
  ASSERT_EQ(runner.post(rewind, &answer), 202) << answer;
  json h = runner.helloWhen([](const json& s) { return s["note"].value("what", "") == "rewind"; });
  EXPECT_EQ(h["note"]["text"], kept);
  EXPECT_EQ(itemValue(h, 12), "43");

  constexpr int kMore = 12;
  for (int i = 0; i < kMore; ++i) {
    ASSERT_EQ(runner.post(rewind, &answer), 202) << "rewind " << i << ": " << answer;
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  json stats = runner.stats();
  while (stats.value("restarts", 0) < 1 + kMore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    stats = runner.stats();
  }
  EXPECT_EQ(stats["restarts"], 1 + kMore) << stats.dump();
  EXPECT_EQ(stats["t"], at);
  h = runner.hello();
  EXPECT_EQ(h["note"]["text"], kept) << h["note"].dump();
  EXPECT_EQ(h["note"]["ok"], true);
  EXPECT_EQ(itemValue(h, 12), "43");
}

// The served model of tests/e2e/models/reload on a plugin folder of the
// test's own, whose libreloadable.so is one of the fixture's builds.
class ReloadTest : public ::testing::Test {
 protected:
  // Puts the build `variant` in place the way a build does: a new file
  // renamed over the old one.
  void install(const std::string& variant) {
    const std::string next = plugins.path + "/.libreloadable.so.new", file = plugins.path + "/libreloadable.so";
    fs::copy_file(std::string(VRX_FIXTURE_DIR) + "/lib" + variant + ".so", next, fs::copy_options::overwrite_existing);
    if (fs::is_directory(fs::symlink_status(file))) fs::remove(file);  // a rename does not replace it
    fs::rename(next, file);
  }
  // Puts what is no plugin file where the plugin was: `kind` is "directory",
  // "FIFO" or "link to /dev/zero".
  void installOdd(const std::string& kind) {
    const std::string file = plugins.path + "/libreloadable.so";
    fs::remove(file);
    if (kind == "directory") fs::create_directory(file);
    if (kind == "FIFO") {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    }
    if (kind == "link to /dev/zero") fs::create_symlink("/dev/zero", file);
  }
  std::vector<std::string> serve(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--plugins", plugins.path});
    return extra;
  }
  const std::string model = std::string(VRX_E2E_MODELS) + "/reload";
  Scratch plugins;
};

// Refused rebuilds (exports missing, another version, a crash or an
// exception in the replay) and what is no plugin file at all (a directory, a
// FIFO, a link to an endless device) leave the session on the plugin it
// runs; the good one is taken, its value shows, the note names the first
// line that differs, and the recording replays on the new file.
TEST_F(ReloadTest, ARebuildIsTakenOnlyWhenItReplaysTheSession) {
  install("reloadable1");
  ServedRunner runner(serve({"--speed", "10"}), model);
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(100));
  ASSERT_EQ(runner.post(R"({"do":"set","item":0,"value":"5"})"), 202);
  json h = runner.helloWhen([](const json& s) { return itemValue(s, 1) == "6"; });
  ASSERT_EQ(itemValue(h, 1), "6") << h.dump();
  EXPECT_EQ(h["changed"], json::array());

  struct Refusal {
    const char* variant;  // a fixture's build, or what installOdd puts there
    std::string line;
    bool odd = false;
  };
  int notes = 0;
  const auto nextNote = [&] {
    const json got = runner.helloWhen([&](const json& s) { return s["note"].value("n", 0) > notes; });
    notes = got["note"].value("n", 0);
    return got;
  };
  for (const Refusal& r : {Refusal{"reloadablebroken", "plugin " + plugins.path + "/libreloadable.so is not a plugin"},
                           Refusal{"wrongversion", "libreloadable.so refused: built for \"ORVANE VRX 6.4.9.100000\""},
                           Refusal{"reloadablecrash", "crashed: segmentation fault"},
                           Refusal{"reloadablethrow", "exception: item 0 is not 0"},
                           Refusal{"directory", "libreloadable.so: is a directory, not a file", true},
                           Refusal{"FIFO", "libreloadable.so: is a FIFO, not a file", true},
                           Refusal{"link to /dev/zero", "libreloadable.so: is a character device, not a file", true}}) {
    if (r.odd)
      installOdd(r.variant);
    else
      install(r.variant);
    h = runner.helloWhen([](const json& s) { return s["changed"] == json::array({"libreloadable.so"}); });
    ASSERT_EQ(h["changed"], json::array({"libreloadable.so"})) << r.variant;
    const std::uint64_t t = runner.stats()["t"];
    ASSERT_EQ(runner.post(R"({"do":"reload"})"), 202);
    h = nextNote();
    EXPECT_EQ(h["note"]["what"], "reload");
    EXPECT_EQ(h["note"]["ok"], false) << r.variant;
    const std::string text = h["note"].value("text", "");
    EXPECT_NE(text.find("reload refused, the session goes on with the plugins it had"), std::string::npos) << text;
    EXPECT_NE(text.find(r.line), std::string::npos) << text;
    EXPECT_EQ(itemValue(h, 1), "6") << r.variant;
    EXPECT_TRUE(runner.reach(t + 200)) << "the session stopped after the refused " << r.variant;
    ASSERT_EQ(runner.post(R"({"do":"set","item":12,"value":"1"})"), 400);  // still the reload model's items
  }

  install("reloadable2");
  runner.helloWhen([](const json& s) { return s["changed"] == json::array({"libreloadable.so"}); });
  ASSERT_EQ(runner.post(R"({"do":"reload"})"), 202);
  h = nextNote();
  ASSERT_EQ(h["note"]["ok"], true) << h["note"].dump();
  EXPECT_EQ(itemValue(h, 1), "7") << "5 plus the new build's 2";
  EXPECT_EQ(h["note"]["diff"], "first difference at line 11 (t=0): \"t=0 commit: 1=1\" became \"t=0 commit: 1=2\"")
      << h["note"].dump();
  EXPECT_EQ(h["changed"], json::array()) << "the session runs the file there now: " << h["note"].dump();

  ASSERT_EQ(runner.post(R"({"do":"finish"})"), 202);
  const auto [scenario, trace] = vrx::test::recording(runner);
  ASSERT_NE(scenario, "");
  EXPECT_TRUE(trace == batchRun(model, scenario, {"--plugins", plugins.path}))
      << "the recording does not replay on the new file";
  EXPECT_EQ(runner.post(R"({"do":"quit"})"), 202);
  EXPECT_EQ(runner.wait(20s), 0);
}

// The -o file is always the whole session before a rewind or the whole
// session after it: while the replay runs (held in a plugin call here) the
// file is the session before, and a stop then leaves it so, with nothing
// beside it.
TEST_F(ReloadTest, AStopDuringARewindsReplayLeavesTheTraceFileOfTheSessionBefore) {
  install("reloadablehold");
  Scratch out;
  const std::string traceFile = out.path + "/session.trace", hold = out.path + "/hold";
  setenv("VRX_FIXTURE_HOLD", hold.c_str(), 1);
  ServedRunner runner(serve({"--speed", "10", "-o", traceFile}), model);
  unsetenv("VRX_FIXTURE_HOLD");
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(100));
  ASSERT_EQ(runner.post(R"({"do":"set","item":0,"value":"5"})"), 202);
  const json set = runner.helloWhen([](const json& s) { return itemValue(s, 1) == "6"; });
  ASSERT_EQ(itemValue(set, 1), "6");
  ASSERT_TRUE(runner.reach(static_cast<std::uint64_t>(timeOf(set, "scenario set 0 5")) + 200));
  ASSERT_EQ(runner.post(R"({"do":"pause"})"), 202);
  const std::uint64_t now = runner.stats()["t"];

  // The replay applies the set again, and the plugin holds it there.
  std::ofstream(hold) << "hold\n";
  ASSERT_EQ(runner.post("{\"do\":\"rewind\",\"to\":" + std::to_string(now) + "}"), 202);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(hold + ".held") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(hold + ".held")) << "the replay never reached the stimulus";
  const std::string before = vrx::test::readAll(traceFile);
  EXPECT_NE(before.find("scenario set 0 5"), std::string::npos) << before;
  EXPECT_NE(before.find("\nend\nhost blocks left: 0\n"), std::string::npos)
      << "while the replay runs the -o file is not the session before the rewind:\n" << before;

  ASSERT_TRUE(runner.signal(SIGTERM));
  fs::remove(hold);
  EXPECT_EQ(runner.wait(20s), 0);
  // The stop reaches the session on its own time: mostly while the replay
  // runs, else once it is done, when the file is the whole session after it.
  const std::string after = vrx::test::readAll(traceFile);
  const std::string rewound = batchRun(model,
                                       "at " + std::to_string(timeOf(set, "scenario set 0 5")) +
                                           " set 0 5\nduration " + std::to_string(now) + "\n",
                                       {"--plugins", plugins.path});
  EXPECT_TRUE(after == before || after == rewound) << "neither the session before the rewind nor after it:\n" << after;
  fs::remove(hold + ".held");
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(out.path)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"session.trace"});
}

// The trial runs on the session's plugin search path: a plugin model.cfg
// names for the first time after the session started (so not one of the
// copies handed over by file) is found in the session's --plugins folder,
// which the trial must search as the session does.
TEST_F(ReloadTest, TheTrialFindsAPluginNewToTheModelOnTheSessionsSearchPath) {
  install("reloadable1");
  Scratch copy;
  const std::string edited = copy.path + "/reload";
  fs::copy(model, edited);
  ServedRunner runner(serve({"--speed", "10"}), edited);
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(100));
  fs::copy_file(std::string(VRX_PLUGIN_DIR) + "/libphaselog.so", plugins.path + "/libfar.so");
  std::ofstream(edited + "/model.cfg", std::ios::app) << "plugin far\n";
  ASSERT_EQ(runner.post(R"({"do":"reload"})"), 202);
  const json h = runner.helloWhen([](const json& s) { return s["note"].value("what", "") == "reload"; });
  EXPECT_EQ(h["note"]["ok"], true) << h["note"].dump();
  bool loaded = false;
  for (const json& line : h["trace"]) loaded = loaded || line.value("text", "").rfind("load plugin far: libfar.so", 0) == 0;
  EXPECT_TRUE(loaded) << "the reloaded session did not load the new plugin";
}

// With --reload auto a settled change is taken without the page.
TEST_F(ReloadTest, AutoReloadTakesASettledRebuild) {
  install("reloadable1");
  ServedRunner runner(serve({"--speed", "10", "--reload", "auto"}), model);
  ASSERT_GT(runner.port, 0);
  ASSERT_TRUE(runner.reach(100));
  install("reloadable2");
  const json h = runner.helloWhen([](const json& s) { return s["note"].value("ok", false); });
  EXPECT_EQ(h["note"]["what"], "reload") << h.dump();
  EXPECT_EQ(itemValue(h, 1), "2");
}

}  // namespace
