/*
 * Checks the path from a page's JSON command to a recorded scenario line, feeding tables of inputs
 * to plain functions with no session running. parseViewerCommand turns the body into a kind plus
 * numbers or, for a stimulus, into words. makeStimulus gives such words a time and checks them
 * against the item definitions, and scenarioLine writes the result as text that parseScenario and
 * checkScenarioValues must read back unchanged. RecordingBudget then bounds how many such lines a
 * recording may take. The stages share no state, so each test builds its own inputs.
 */
#include <gtest/gtest.h>

#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/ViewerCommand.h"

namespace {

using vrx::host::ItemDefinition;
using vrx::host::makeStimulus;
using vrx::host::parseViewerCommand;
using vrx::host::Stimulus;
using vrx::host::ViewerCommand;

// Both have the 36 characters the parser asks of an identifier, so in the refused events that use
// them only the integers are at fault.
const char* const kGroup = "d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719";
const char* const kEvent = "3fb0949e-e8bb-4761-9442-498412daa5c9";

// Each row states every field compared, so a command must also leave the fields it does not use at
// their defaults: speed 1, step 0, rewind time 0.
TEST(ViewerCommandTest, GoodCommands) {
  struct Case {
    std::string body;
    ViewerCommand::Kind kind;
    // What follows the time in a scenario line. An empty value adds nothing after the item, not
    // even a space: item 18 with "" gives "set 18".
    std::string words;
    double speed;
    std::uint64_t step;
    // The initializer lets rows of other commands leave this out. The type has to be 64 bits wide,
    // as the longest time, 31536000000, does not fit in 32.
    std::uint64_t rewindTo = 0;
  };
  // The inside of a JSON object without its braces, so that a row can close it at once or add
  // "integers" first.
  const std::string ids = std::string("\"group\":\"") + kGroup + "\",\"event\":\"" + kEvent + "\"";
  // Many rows sit on the edge of a range, with the refused neighbour in the next test: item
  // 4294967295 against 4294967296, speed 0.1 against 0.09, step 3600000 against 3600001, rewind
  // 31536000000 against 31536000001.
  const Case cases[] = {
      {R"({"do":"set","item":12,"value":"42"})", ViewerCommand::kStimulus, "set 12 42", 1, 0},
      {R"({"do":"set","item":18,"value":""})", ViewerCommand::kStimulus, "set 18", 1, 0},
      {R"({"do":"set","item":4294967295,"value":"\"a b\""})", ViewerCommand::kStimulus, "set 4294967295 \"a b\"", 1, 0},
      {"{\"do\":\"event\"," + ids + ",\"integers\":[42,-2147483648,2147483647]}", ViewerCommand::kStimulus,
       std::string("event ") + kGroup + " " + kEvent + " 42 -2147483648 2147483647", 1, 0},
      {"{\"do\":\"event\"," + ids + "}", ViewerCommand::kStimulus, std::string("event ") + kGroup + " " + kEvent, 1, 0},
      {R"({"do":"pause"})", ViewerCommand::kPause, "", 1, 0},
      {R"({"do":"resume"})", ViewerCommand::kResume, "", 1, 0},
      {R"({"do":"speed","factor":0.1})", ViewerCommand::kSpeed, "", 0.1, 0},
      {R"({"do":"speed","factor":100})", ViewerCommand::kSpeed, "", 100, 0},
      {R"({"do":"step","ms":1})", ViewerCommand::kStep, "", 1, 1},
      {R"({"do":"step","ms":3600000})", ViewerCommand::kStep, "", 1, 3600000},
      {R"({"do":"step","to":"next-task"})", ViewerCommand::kStepToNextTask, "", 1, 0},
      {R"({"do":"finish"})", ViewerCommand::kFinish, "", 1, 0},
      {R"({"do":"quit"})", ViewerCommand::kQuit, "", 1, 0},
      {R"({"do":"reload"})", ViewerCommand::kReload, "", 1, 0},
      {R"({"do":"rewind","to":0})", ViewerCommand::kRewind, "", 1, 0, 0},
      {R"({"do":"rewind","to":31536000000})", ViewerCommand::kRewind, "", 1, 0, 31536000000},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so a value left by the row before cannot satisfy a check.
    ViewerCommand command;
    std::string why;
    ASSERT_TRUE(parseViewerCommand(c.body, &command, &why)) << c.body << ": " << why;
    EXPECT_EQ(command.kind, c.kind) << c.body;
    EXPECT_EQ(command.words, c.words) << c.body;
    // Exact comparison works for 0.1 because the literal and the parsed number should both round
    // to the same nearest double.
    EXPECT_EQ(command.speed, c.speed) << c.body;
    EXPECT_EQ(command.stepMs, c.step) << c.body;
    EXPECT_EQ(command.rewindTo, c.rewindTo) << c.body;
  }
}

TEST(ViewerCommandTest, BadCommandsSayWhyInOneLine) {
  struct Case {
    // The second string is only a part of the expected reason, so the wording around it may change
    // freely.
    std::string body, why;
  };
  // Rows with an unexpected field are otherwise valid, which shows that extra fields are refused
  // and not ignored. Of the huge integers, 9223372036854775808 is 2^63, the first value a signed
  // 64-bit number cannot hold.
  const Case cases[] = {
      {"", "one JSON object"},
      {"[1]", "one JSON object"},
      {"{\"do\":", "one JSON object"},
      {R"({"item":12})", "names what to do"},
      {R"({"do":7})", "names what to do"},
      {R"({"do":"explode"})", "unknown command 'explode'"},
      {R"({"do":"set","value":"1"})", "\"item\" must be an item identifier"},
      {R"({"do":"set","item":-1,"value":"1"})", "\"item\" must be an item identifier"},
      {R"({"do":"set","item":4294967296,"value":"1"})", "\"item\" must be an item identifier"},
      {R"({"do":"set","item":12,"value":42})", "\"value\" must be a string"},
      {R"({"do":"set","item":12,"value":"1\n2"})", "control characters"},
      {R"({"do":"set","item":12,"value":"1","extra":1})", "unexpected field 'extra'"},
      {R"({"do":"event","group":"x","event":"y"})", "identifiers are 36 characters"},
      {std::string("{\"do\":\"event\",\"group\":\"") + kGroup + "\",\"event\":\"" + kEvent + "\",\"integers\":[2147483648]}",
       "is not a 32-bit integer"},
      {std::string("{\"do\":\"event\",\"group\":\"") + kGroup + "\",\"event\":\"" + kEvent + "\",\"integers\":[1.5]}",
       "is not a 32-bit integer"},
      // Above the 64-bit signed range: refused, not wrapped to -1 or INT32_MIN.
      {std::string("{\"do\":\"event\",\"group\":\"") + kGroup + "\",\"event\":\"" + kEvent +
           "\",\"integers\":[18446744073709551615]}",
       "18446744073709551615' is not a 32-bit integer"},
      {std::string("{\"do\":\"event\",\"group\":\"") + kGroup + "\",\"event\":\"" + kEvent +
           "\",\"integers\":[18446744071562067968]}",
       "is not a 32-bit integer"},
      {std::string("{\"do\":\"event\",\"group\":\"") + kGroup + "\",\"event\":\"" + kEvent +
           "\",\"integers\":[9223372036854775808]}",
       "is not a 32-bit integer"},
      {std::string("{\"do\":\"event\",\"group\":\"") + kGroup + "\",\"event\":\"" + kEvent + "\",\"integers\":7}",
       "must be an array"},
      {R"({"do":"speed","factor":0.09})", "from 0.1 to 100"},
      {R"({"do":"speed","factor":101})", "from 0.1 to 100"},
      {R"({"do":"speed"})", "from 0.1 to 100"},
      {R"({"do":"step","ms":0})", "either \"ms\""},
      {R"({"do":"step","ms":3600001})", "either \"ms\""},
      {R"({"do":"step","to":"end"})", "either \"ms\""},
      {R"({"do":"step","ms":5,"to":"next-task"})", "either \"ms\""},
      {R"({"do":"pause","now":true})", "unexpected field 'now'"},
      {R"({"do":"rewind"})", "rewind: \"to\" must be a virtual time in ms"},
      {R"({"do":"rewind","to":-1})", "rewind: \"to\" must be a virtual time in ms"},
      {R"({"do":"rewind","to":1.5})", "rewind: \"to\" must be a virtual time in ms"},
      {R"({"do":"rewind","to":31536000001})", "rewind: \"to\" must be a virtual time in ms"},
      {R"({"do":"rewind","to":5,"ms":1})", "unexpected field 'ms'"},
      {R"({"do":"reload","file":"x"})", "unexpected field 'file'"},
  };
  for (const Case& c : cases) {
    ViewerCommand command;
    std::string why;
    EXPECT_FALSE(parseViewerCommand(c.body, &command, &why)) << c.body;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.body << " gave: " << why;
    // The row with "1\n2" matters here: JSON decodes the escape to a real line break, which must
    // not be echoed into the reason.
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.body;
  }
}

// The page's stimuli are scenario lines: the same grammar, and the recorded
// line reads back as the same stimulus.
TEST(ViewerCommandTest, StimuliAreCheckedByTheScenarioGrammarAndRecordAsTheSameLine) {
  // One item of each of five types, so the same words can be right for one item and wrong for
  // another: "1 2" suits the intlist 2 but not the integer 11.
  std::vector<ItemDefinition> items;
  std::string error;
  ASSERT_TRUE(vrx::host::parseDatapoolFile("pool.dp", "11 int 0\n13 bool 0\n17 text \"\"\n2 intlist\n14 image\n",
                                           &items, &error, true))
      << error;
  struct Good {
    std::string words, line;
  };
  const Good good[] = {
      {"set 11 -7", "at 40 set 11 -7"},
      {"set 13 true", "at 40 set 13 true"},
      {"set 17 \"a \\\"quoted\\\" word\"", "at 40 set 17 \"a \\\"quoted\\\" word\""},
      {"set 2 1 2 3", "at 40 set 2 1 2 3"},
      {"set 2", "at 40 set 2"},
      {std::string("event ") + kGroup + " " + kEvent + " 42", std::string("at 40 event ") + kGroup + " " + kEvent + " 42"},
  };
  for (const Good& g : good) {
    Stimulus s;
    std::string why;
    // The words carry no time; the caller supplies it, here 40.
    ASSERT_TRUE(makeStimulus(g.words, 40, items, true, &s, &why)) << g.words << ": " << why;
    EXPECT_EQ(s.time, 40u);
    const std::string line = vrx::host::scenarioLine(s);
    EXPECT_EQ(line, g.line);
    vrx::host::Scenario again;
    // The duration equals the stimulus's time, so this also shows that a stimulus at the very last
    // millisecond is accepted.
    ASSERT_TRUE(vrx::host::parseScenario("again", "duration 40\n" + line + "\n", &again, &error)) << error;
    ASSERT_TRUE(vrx::host::checkScenarioValues("again", items, true, &again, &error)) << error;
    ASSERT_EQ(again.stimuli.size(), 1u);
    EXPECT_EQ(vrx::host::scenarioLine(again.stimuli[0]), line);
    // Equal lines alone would not prove equal meaning, so the typed values are compared too, after
    // checkScenarioValues has seen the item types. A stimulus has a list of integers of its own
    // besides the one in its value, and both must survive.
    EXPECT_EQ(again.stimuli[0].value.integer, s.value.integer);
    EXPECT_EQ(again.stimuli[0].value.text, s.value.text);
    EXPECT_EQ(again.stimuli[0].value.integers, s.value.integers);
    EXPECT_EQ(again.stimuli[0].integers, s.integers);
  }
  struct Bad {
    std::string words, why;
  };
  const Bad bad[] = {
      {"set 11 x", "item 11: 'x' is not a 32-bit integer"},
      {"set 11 1 2", "item 11"},
      {"set 99 1", "item 99 is not in the datapool file"},
      {"set 14 1", "item 14"},
      {"set 13 maybe", "item 13"},
      {"set 17 \"open", "quote"},
  };
  for (const Bad& b : bad) {
    Stimulus s;
    std::string why;
    EXPECT_FALSE(makeStimulus(b.words, 40, items, true, &s, &why)) << b.words;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.words << " gave: " << why;
    EXPECT_EQ(why.find("page:"), std::string::npos) << why;
  }
  Stimulus s;
  std::string why;
  // The words would be valid with the items above. Without a datapool the reason must name the
  // missing setting, not claim that item 11 is absent from a file.
  EXPECT_FALSE(makeStimulus("set 11 1", 40, {}, false, &s, &why));
  EXPECT_NE(why.find("no datapoolFile setting"), std::string::npos) << why;
}

// What a session records must stay what a batch run reads back: the
// scenario's stimulus limit and file bound, counted from what the model's
// own scenario already holds.
TEST(ViewerCommandTest, TheRecordingStopsAtTheBatchRunsLimits) {
  std::vector<ItemDefinition> items;
  std::string why;
  ASSERT_TRUE(vrx::host::parseDatapoolFile("pool.dp", "17 text \"\"\n", &items, &why, true)) << why;
  Stimulus small, big;
  ASSERT_TRUE(makeStimulus("set 17 \"a\"", 1, items, true, &small, &why)) << why;
  // Long enough that the byte bound is reached after some dozens of stimuli, far below the limit
  // on their number.
  ASSERT_TRUE(makeStimulus("set 17 \"" + std::string(60000, 'x') + "\"", 1, items, true, &big, &why)) << why;
  // Starts one stimulus short of the limit with no bytes used, so the first admit takes the last
  // place and the second is refused for the count.
  vrx::host::RecordingBudget nearlyFull(vrx::host::kMaxStimuli - 1, 0);
  EXPECT_TRUE(nearlyFull.admit(small, &why)) << why;
  EXPECT_FALSE(nearlyFull.admit(small, &why));
  EXPECT_EQ(why, "the recording is full: a scenario has at most 100000 stimuli");

  vrx::host::RecordingBudget bytes;
  std::size_t admitted = 0;
  while (bytes.admit(big, &why)) ++admitted;
  // The loop stops at the first refusal, so this is the reason given for the stimulus that did not
  // fit.
  EXPECT_EQ(why, "the recording is full: a scenario file has at most 4194304 bytes");
  // As many as fit with the duration line, at the longest a time can be.
  big.time = vrx::host::kMaxDuration;
  // The added 1 is the line break. The line has 60024 characters, so each stimulus costs 60025
  // bytes; 4194304 less 21 for the duration line leaves 4194283, which holds 69 of them, the
  // division rounding down.
  const std::size_t line = vrx::host::scenarioLine(big).size() + 1;
  EXPECT_EQ(admitted, (vrx::host::kMaxModelFileBytes - std::string("duration 31536000000\n").size()) / line);
}

}  // namespace
