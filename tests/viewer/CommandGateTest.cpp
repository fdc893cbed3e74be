// The command gate alone: the codes a posted command is answered with, the
// queue's bound, the order the main task takes commands in, and the
// recording's budget across a rewind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/CommandGate.h"
#include "vrx/host/EventFanout.h"
#include "vrx/host/ViewerState.h"

namespace {

using vrx::host::CommandGate;
using vrx::host::ViewerCommand;

// A session whose model has the integer item 12, at virtual time 1000.
class CommandGateTest : public ::testing::Test {
 protected:
  void start(std::size_t scenarioStimuli = 0) {
    vrx::host::LiveSession::Model model;
    vrx::host::ItemDefinition item;
    item.id = 12;
    item.value.type = vrx::datapool::ItemType::kInteger;
    model.items = {item};
    model.values = {"0"};
    model.hasDatapool = true;
    state.started(model);
    state.setNow(1000);
    gate.started(scenarioStimuli, 0, {});
  }
  int admit(const std::string& body, std::string* answer = nullptr) {
    std::string line;
    const int code = gate.admit(body, &line);
    if (answer != nullptr) *answer = line;
    return code;
  }
  std::vector<ViewerCommand::Kind> kinds(const std::vector<ViewerCommand>& commands) {
    std::vector<ViewerCommand::Kind> out;
    for (const ViewerCommand& c : commands) out.push_back(c.kind);
    return out;
  }

  vrx::host::EventFanout fanout{4, 1 << 20};
  vrx::host::ViewerState state{fanout};
  CommandGate gate{state, 4};
};

TEST_F(CommandGateTest, EachRefusalHasItsCodeAndLine) {
  std::string answer;
  EXPECT_EQ(admit(R"({"do":"set","item":12,"value":"1"})", &answer), 503) << "before the model started";
  EXPECT_EQ(answer, "the model is still starting");
  EXPECT_EQ(admit(R"({"do":"pause"})"), 202) << "only stimuli wait for the model";
  gate.takeAll();
  start();
  struct Case {
    const char* body;
    int code;
    const char* answer;  // its start
  } cases[] = {
      {"{", 400, ""},
      {R"({"do":"jump"})", 400, "unknown command"},
      {R"({"do":"set","item":13,"value":"1"})", 400, "item 13"},
      {R"({"do":"set","item":12,"value":"\"text\""})", 400, "item 12"},
      {R"({"do":"rewind","to":1001})", 409, "rewind: t=1001 is past the session's time, t=1000"},
      {R"({"do":"rewind","to":1000})", 202, "queued"},
      {R"({"do":"step","ms":3600000})", 202, "queued"},
      {R"({"do":"set","item":12,"value":"1"})", 202, "queued"},
  };
  for (const Case& c : cases) {
    gate.takeAll();
    EXPECT_EQ(admit(c.body, &answer), c.code) << c.body << ": " << answer;
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.body << ": " << answer;
  }
  state.setNow(vrx::host::kMaxDuration - 10);
  EXPECT_EQ(admit(R"({"do":"step","ms":11})", &answer), 409);
  EXPECT_EQ(answer, "step: past the longest recording, 31536000000 ms");
  EXPECT_EQ(admit(R"({"do":"step","ms":10})"), 202);

  // A queued finish completes the session's stimuli: only quit is left.
  gate.takeAll();
  EXPECT_EQ(admit(R"({"do":"finish"})"), 202);
  EXPECT_EQ(admit(R"({"do":"set","item":12,"value":"1"})", &answer), 409);
  EXPECT_EQ(answer, "the session has ended");
  EXPECT_EQ(admit(R"({"do":"pause"})"), 409);
  EXPECT_FALSE(gate.queueReload()) << "the watch's reload after a finish";
  EXPECT_EQ(admit(R"({"do":"quit"})"), 202);
  state.finish(0, "");
  EXPECT_EQ(admit(R"({"do":"resume"})"), 409);
  EXPECT_EQ(admit(R"({"do":"quit"})"), 202) << "a page may always quit";
}

// The queue holds at most its bound, the watch's reloads included; taking
// makes room again.
TEST_F(CommandGateTest, TheQueueIsBounded) {
  start();
  std::string answer;
  EXPECT_TRUE(gate.queueReload());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(R"({"do":"pause"})"), 202) << i;
  EXPECT_EQ(admit(R"({"do":"set","item":12,"value":"1"})", &answer), 503);
  EXPECT_EQ(answer, "too many commands waiting for the model");
  EXPECT_FALSE(gate.queueReload());
  EXPECT_EQ(gate.takeAll().size(), 4u);
  EXPECT_EQ(admit(R"({"do":"set","item":12,"value":"1"})"), 202);
  EXPECT_TRUE(gate.queueReload());
}

// A rewind or reload is taken alone, once the stimuli before it were taken;
// what follows it waits for the next take.
TEST_F(CommandGateTest, ARestartIsTakenAloneAfterTheStimuliBeforeIt) {
  using K = ViewerCommand::Kind;
  start();
  for (const char* body : {R"({"do":"pause"})", R"({"do":"set","item":12,"value":"1"})", R"({"do":"rewind","to":5})",
                           R"({"do":"resume"})"})
    ASSERT_EQ(admit(body), 202) << body;
  EXPECT_EQ(kinds(gate.take(false)), (std::vector<K>{ViewerCommand::kPause, ViewerCommand::kStimulus}));
  EXPECT_EQ(kinds(gate.take(true)), std::vector<K>()) << "the stimulus taken is not applied yet";
  const std::vector<ViewerCommand> restart = gate.take(false);
  ASSERT_EQ(kinds(restart), std::vector<K>{ViewerCommand::kRewind});
  EXPECT_EQ(restart[0].rewindTo, 5u);
  EXPECT_EQ(kinds(gate.take(false)), std::vector<K>{ViewerCommand::kResume});
}

// A command queued from another thread ends a wait for commands at once,
// whether it came before the wait began or during it; with stimuli waiting
// for their millisecond (no wait for commands) the wait lasts its time.
TEST_F(CommandGateTest, AQueuedCommandEndsAWaitForCommands) {
  start();
  std::thread page([this] { EXPECT_EQ(admit(R"({"do":"pause"})"), 202); });
  const auto before = std::chrono::steady_clock::now();
  gate.wait(std::chrono::seconds(60), true);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "the command did not wake it";
  page.join();
  const auto again = std::chrono::steady_clock::now();
  gate.wait(std::chrono::milliseconds(20), false);
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(20));
}

// A stimulus answered 202 is in the recording: one still queued behind a
// rewind when the replaying run starts keeps its room, so that the page
// cannot fill the recording past what a batch run reads back.
TEST_F(CommandGateTest, AStimulusQueuedBehindARewindKeepsItsRoomInTheRecording) {
  start(vrx::host::kMaxStimuli - 2);  // the model's own scenario leaves room for two
  const std::string set = R"({"do":"set","item":12,"value":"1"})";
  ASSERT_EQ(admit(set), 202);
  const std::vector<ViewerCommand> first = gate.take(false);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(admit(R"({"do":"rewind","to":1000})"), 202);
  ASSERT_EQ(admit(set), 202);  // the last room
  ASSERT_EQ(gate.take(false).size(), 1u);  // the rewind alone
  // The replaying run starts, with the first stimulus kept.
  gate.started(vrx::host::kMaxStimuli - 2, 0, {first[0].stimulus});
  std::string answer;
  EXPECT_EQ(admit(set, &answer), 409) << "the recording took more than a scenario may have";
  EXPECT_EQ(answer, "the recording is full: a scenario has at most 100000 stimuli");
  EXPECT_EQ(gate.take(false).size(), 1u) << "the stimulus queued behind the rewind";
}

}  // namespace
