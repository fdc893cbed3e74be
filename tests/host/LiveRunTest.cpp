// A live run driven by a scripted session, in process: the page's stimuli
// and the scenario's own merge by time (the scenario's first among those of
// one time), and the scenario the run reports replays the session in a batch
// run to the same trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/CoreFixture.h"
#include "vrx/host/ModelRun.h"

namespace {

using vrx::host::LiveSession;
using vrx::host::Stimulus;

class ScriptedSession : public LiveSession {
 public:
  struct Step {
    std::uint64_t until;
    std::vector<std::string> lines;  // "at <t> set|event ...", applied in this step
  };
  explicit ScriptedSession(std::vector<Step> steps) : m_steps(std::move(steps)) {}

  void started(const Model& model) override { items = model.items, hasDatapool = model.hasDatapool, startedWith = model; }
  void traced(const std::string& text, const std::string&) override { trace += text + "\n"; }
  void values(std::uint64_t, const std::vector<std::pair<std::uint32_t, std::string>>& changed) override {
    for (const auto& c : changed) lastValues[c.first] = c.second;
  }
  void image(std::uint32_t, vrx::host::RgbImage) override {}
  bool advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) override {
    dues.push_back(nextDue);
    if (m_next == m_steps.size()) return false;
    const Step& step = m_steps[m_next++];
    std::string text = "duration " + std::to_string(step.until) + "\n";
    for (const std::string& line : step.lines) text += line + "\n";
    vrx::host::Scenario parsed;
    std::string error;
    EXPECT_TRUE(vrx::host::parseScenario("step", text, &parsed, &error)) << error;
    EXPECT_TRUE(vrx::host::checkScenarioValues("step", items, hasDatapool, &parsed, &error)) << error;
    for (const Stimulus& s : parsed.stimuli) EXPECT_GT(s.time, now) << "the script must stay ahead";
    *stimuli = parsed.stimuli;
    *until = step.until;
    return true;
  }
  void finished(std::uint64_t, const std::string& s) override { scenario = s; }

  std::vector<vrx::host::ItemDefinition> items;
  bool hasDatapool = false;
  Model startedWith;
  std::string trace, scenario;
  std::map<std::uint32_t, std::string> lastValues;
  std::vector<std::uint64_t> dues;

 private:
  std::vector<Step> m_steps;
  std::size_t m_next = 0;
};

class LiveRunTest : public vrx::test::CoreTest {};

TEST_F(LiveRunTest, ThePageLearnsTheStagesAndEveryComponentWithItsPlugin) {
  vrx::host::RunOptions options;
  options.modelDir = std::string(VRX_EXAMPLES_DIR) + "/phaselog";  // stage objects, two of them in extra stages
  options.pluginPath = {VRX_PLUGIN_DIR};
  ScriptedSession session({});
  std::ostringstream out;
  std::string error;
  ASSERT_EQ(vrx::host::runModelLive(options, session, out, &error), 0) << error;
  const LiveSession::Model& model = session.startedWith;
  EXPECT_EQ(model.stages.size(), 6u);
  std::vector<std::string> components;
  for (const auto& c : model.components) components.push_back(c.first + " by " + c.second);
  EXPECT_EQ(components, (std::vector<std::string>{"stage phaselog::EarlyStage object by phaselog",
                                                  "stage vrx::model::PreparedStage object by phaselog",
                                                  "stage phaselog::LateStage object by phaselog"}));
  EXPECT_EQ(session.scenario, "duration 0\n");  // ended at once: nothing applied
}

TEST_F(LiveRunTest, PageStimuliMergeWithTheScenarioAndTheRecordingReplaysTheSession) {
  vrx::host::RunOptions options;
  options.modelDir = std::string(VRX_EXAMPLES_DIR) + "/relay";
  options.pluginPath = {VRX_PLUGIN_DIR};
  // relay's scenario sets item 0 to 42 at 100 and to -7 at 150.
  ScriptedSession session({
      {50, {}},
      {120, {"at 100 set 0 5", "at 101 set 3 4 5"}},  // at 100 with the scenario's own 42
      {120, {}},                                      // nothing new: time stands
      {400, {"at 121 set 0 8"}},
  });
  std::ostringstream out;
  std::string error;
  ASSERT_EQ(vrx::host::runModelLive(options, session, out, &error), 0) << error;
  EXPECT_EQ(out.str(), session.trace);  // the stream and the observer see the same lines

  // The model the page starts from.
  ASSERT_EQ(session.startedWith.items.size(), 4u);
  EXPECT_EQ(session.startedWith.items[0].id, 0u);
  EXPECT_EQ(session.startedWith.values[1], "0");
  ASSERT_EQ(session.startedWith.components.size(), 1u);
  EXPECT_EQ(session.startedWith.components[0].second, "relay");
  ASSERT_GE(session.dues.size(), 2u);
  EXPECT_EQ(session.dues[0], 0u);    // the first pass, posted by run
  EXPECT_EQ(session.dues[1], 100u);  // then the scenario's first stimulus is the next thing due
  // At 100 the scenario's 42 comes first, the page's 5 after it, one pass for both.
  EXPECT_NE(session.trace.find("t=100 scenario set 0 42\nt=100 scenario set 0 5\nt=100 commit: 1=5\n"),
            std::string::npos)
      << session.trace;
  EXPECT_NE(session.trace.find("t=121 scenario set 0 8\nt=121 commit: 1=8\n"), std::string::npos);
  // The values reported after the last step: the scenario's own at 150 and 400.
  EXPECT_EQ(session.lastValues[1], "-7");
  EXPECT_EQ(session.lastValues[2], "[]");
  const std::string scenario = session.scenario;
  EXPECT_EQ(scenario.find("at 100 set 0 42\nat 100 set 0 5\nat 101 set 3 4 5\nat 121 set 0 8\n"), 0u) << scenario;
  EXPECT_NE(scenario.find("at 150 set 0 -7\n"), std::string::npos);
  EXPECT_EQ(scenario.substr(scenario.rfind("duration")), "duration 400\n");

  // The recorded scenario in a copy of the folder, under its name.
  char pattern[] = "/tmp/vrx-live-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/relay";
  ASSERT_EQ(std::system(("cp -r " + options.modelDir + " " + folder).c_str()), 0);
  std::ofstream(folder + "/scenario.cfg") << scenario;
  vrx::host::RunOptions replay = options;
  replay.modelDir = folder;
  std::ostringstream again;
  EXPECT_EQ(vrx::host::runModel(replay, again, &error), 0) << error;
  EXPECT_EQ(again.str(), session.trace);
  std::system(("rm -rf " + std::string(pattern)).c_str());
}

}  // namespace
