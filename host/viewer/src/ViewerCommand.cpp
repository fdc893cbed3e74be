/*
 * Turns the JSON body of a viewer command into a checked ViewerCommand, and the words of a
 * stimulus command into a Stimulus. For "set" and "event" the fields are rewritten as the words of
 * a scenario line, which makeStimulus later puts through the ordinary scenario parser, so live
 * input obeys the same rules as a scenario file. RecordingBudget then counts what has been
 * admitted against the limits of such a file. Failures return false with the reason in *why.
 */
#include "vrx/host/ViewerCommand.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace {

using nlohmann::json;

// The fields a command may carry besides "do".
bool onlyFields(const json& command, std::initializer_list<const char*> allowed, std::string* why) {
  // Needs "do" to be present and a string, since the message reads it; parseViewerCommand checks
  // that before any call.
  for (auto it = command.begin(); it != command.end(); ++it) {
    if (it.key() == "do") continue;
    bool known = false;
    for (const char* a : allowed) known = known || it.key() == a;
    if (!known) {
      *why = "unexpected field " + echo(it.key()) + " in a " + command["do"].get<std::string>() + " command";
      return false;
    }
  }
  return true;
}

// Words of a scenario line: printable text, no line breaks or other control
// characters (a recorded line must stay one line).
bool printable(const std::string& text, const char* what, std::string* why) {
  // The unsigned type matters: bytes of 0x80 and above, as in UTF-8 text, pass, where a signed
  // char would make them negative and so below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      *why = std::string(what) + ": control characters are not allowed";
      return false;
    }
  }
  return true;
}

bool parseStimulus(const json& command, const std::string& kind, ViewerCommand* out, std::string* why) {
  if (kind == "set") {
    if (!onlyFields(command, {"item", "value"}, why)) return false;
    // The parser marks only integers without a minus sign as unsigned, so -1, 1.0 and "1" all fail
    // here. The type test must precede the read, which throws on a value that is not a number.
    if (!command.contains("item") || !command["item"].is_number_unsigned() ||
        command["item"].get<std::uint64_t>() > 0xFFFFFFFFu) {
      *why = "set: \"item\" must be an item identifier (an integer from 0 to 4294967295)";
      return false;
    }
    if (!command.contains("value") || !command["value"].is_string()) {
      *why = "set: \"value\" must be a string of scenario words, for example \"42\" or \"1 2 3\"";
      return false;
    }
    const std::string value = command["value"].get<std::string>();
    if (!printable(value, "set: value", why)) return false;
    // Item 7 with value "1 2 3" gives "set 7 1 2 3"; an empty value gives "set 7" with no trailing
    // space.
    out->words = "set " + std::to_string(command["item"].get<std::uint64_t>()) + (value.empty() ? "" : " " + value);
  } else {
    if (!onlyFields(command, {"group", "event", "integers"}, why)) return false;
    if (!command.contains("group") || !command["group"].is_string() || !command.contains("event") ||
        !command["event"].is_string()) {
      *why = "event: \"group\" and \"event\" must be event identifiers";
      return false;
    }
    const std::string group = command["group"].get<std::string>(), event = command["event"].get<std::string>();
    if (!isEventId(group) || !isEventId(event)) {
      *why = "event: identifiers are 36 characters: 8-4-4-4-12 lower-case hexadecimal groups";
      return false;
    }
    out->words = "event " + group + " " + event;
    // Optional: without it the words end after the two identifiers.
    if (command.contains("integers")) {
      const json& integers = command["integers"];
      if (!integers.is_array()) {
        *why = "event: \"integers\" must be an array of 32-bit integers";
        return false;
      }
      for (const json& v : integers) {
        // The last test catches unsigned values too large for the signed read:
        // 18446744073709551615 would read as -1 and pass the first two range tests.
        if (!v.is_number_integer() || v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
            v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max() ||
            (v.is_number_unsigned() && v.get<std::uint64_t>() > 0x7FFFFFFFu)) {
          *why = "event: " + echo(compactJson(v)) + " is not a 32-bit integer";
          return false;
        }
        out->words += " " + std::to_string(v.get<std::int64_t>());
      }
    }
  }
  out->kind = ViewerCommand::kStimulus;
  return true;
}

}  // namespace

bool parseViewerCommand(const std::string& body, ViewerCommand* command, std::string* why) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing.
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    *why = "a command is one JSON object, for example {\"do\":\"pause\"}";
    return false;
  }
  if (!parsed.contains("do") || !parsed["do"].is_string()) {
    *why = "a command names what to do in \"do\"";
    return false;
  }
  const std::string kind = parsed["do"].get<std::string>();
  // Filled in locally and copied out at the end, so a refused command leaves the caller's object
  // untouched.
  ViewerCommand out;
  if (kind == "set" || kind == "event") {
    if (!parseStimulus(parsed, kind, &out, why)) return false;
  } else if (kind == "pause" || kind == "resume" || kind == "finish" || kind == "quit" || kind == "reload") {
    if (!onlyFields(parsed, {}, why)) return false;
    // Quit is what remains when no other name matches, so a name added to the condition above
    // needs its own case here, or it would quit.
    out.kind = kind == "pause"    ? ViewerCommand::kPause
               : kind == "resume" ? ViewerCommand::kResume
               : kind == "finish" ? ViewerCommand::kFinish
               : kind == "reload" ? ViewerCommand::kReload
                                  : ViewerCommand::kQuit;
  } else if (kind == "rewind") {
    if (!onlyFields(parsed, {"to"}, why)) return false;
    // Only the fixed upper limit is tested, as the session's current time is not at hand here.
    if (!parsed.contains("to") || !parsed["to"].is_number_unsigned() || parsed["to"].get<std::uint64_t>() > kMaxDuration) {
      *why = "rewind: \"to\" must be a virtual time in ms, from 0 to the session's time";
      return false;
    }
    out.kind = ViewerCommand::kRewind;
    out.rewindTo = parsed["to"].get<std::uint64_t>();
  } else if (kind == "speed") {
    if (!onlyFields(parsed, {"factor"}, why)) return false;
    if (!parsed.contains("factor") || !parsed["factor"].is_number() ||
        !(parsed["factor"].get<double>() >= kMinSpeed && parsed["factor"].get<double>() <= kMaxSpeed)) {
      *why = "speed: \"factor\" must be a number from 0.1 to 100";
      return false;
    }
    out.kind = ViewerCommand::kSpeed;
    out.speed = parsed["factor"].get<double>();
  } else if (kind == "step") {
    if (!onlyFields(parsed, {"ms", "to"}, why)) return false;
    // Exactly one of the two fields must be given; both together, or neither, end in the error
    // below. Comparing a "to" that is not a string is simply false.
    if (parsed.contains("to") && !parsed.contains("ms") && parsed["to"] == "next-task") {
      out.kind = ViewerCommand::kStepToNextTask;
    } else if (parsed.contains("ms") && !parsed.contains("to") && parsed["ms"].is_number_unsigned() &&
               parsed["ms"].get<std::uint64_t>() >= 1 && parsed["ms"].get<std::uint64_t>() <= kMaxStepMs) {
      out.kind = ViewerCommand::kStep;
      out.stepMs = parsed["ms"].get<std::uint64_t>();
    } else {
      *why = "step: either \"ms\" (1 to 3600000 virtual ms) or \"to\":\"next-task\"";
      return false;
    }
  } else {
    *why = "unknown command " + echo(kind) + " (set, event, pause, resume, speed, step, rewind, reload, finish, quit)";
    return false;
  }
  *command = out;
  return true;
}

bool makeStimulus(const std::string& words, std::uint64_t time, const std::vector<ItemDefinition>& items,
                  bool haveDatapool, Stimulus* stimulus, std::string* why) {
  // The scenario lasts just until the stimulus: time 1500 and words "set 7 42" give the lines
  // "duration 1500" and "at 1500 set 7 42".
  const std::string t = std::to_string(time);
  const std::string text = "duration " + t + "\nat " + t + " " + words + "\n";
  Scenario scenario;
  std::string error;
  if (!parseScenario("page", text, &scenario, &error) ||
      !checkScenarioValues("page", items, haveDatapool, &scenario, &error)) {
    const std::string prefix = "page:2: ";
    *why = error.compare(0, prefix.size(), prefix) == 0 ? error.substr(prefix.size()) : error;
    return false;
  }
  // Also guards the call to front() below, which needs a non-empty list.
  if (scenario.stimuli.size() != 1) {
    *why = "not one stimulus";
    return false;
  }
  *stimulus = std::move(scenario.stimuli.front());
  return true;
}

bool RecordingBudget::admit(const Stimulus& stimulus, std::string* why) {
  // Its line at the latest time a recording can have: the longest it can be.
  Stimulus latest = stimulus;
  latest.time = kMaxDuration;
  // The added 1 is for the line break.
  const std::size_t line = scenarioLine(latest).size() + 1;
  const std::size_t durationLine = std::string("duration ").size() + std::to_string(kMaxDuration).size() + 1;
  if (m_stimuli + 1 > kMaxStimuli) {
    *why = "the recording is full: a scenario has at most " + std::to_string(kMaxStimuli) + " stimuli";
    return false;
  }
  // The duration line is added for the test but kept out of m_bytes, because a file has it once,
  // not once per stimulus.
  if (m_bytes + line + durationLine > kMaxModelFileBytes) {
    *why = "the recording is full: a scenario file has at most " + std::to_string(kMaxModelFileBytes) + " bytes";
    return false;
  }
  // Counted only after both tests pass, so a refused stimulus uses up nothing.
  ++m_stimuli;
  m_bytes += line;
  return true;
}

}  // namespace host
}  // namespace vrx
