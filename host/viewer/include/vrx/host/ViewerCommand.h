// The commands the viewer's page posts, one small JSON object each:
//   {"do":"set","item":12,"value":"42"}      value in scenario words ("1 2 3", "\"text\"")
//   {"do":"event","group":G,"event":E,"integers":[42]}
//   {"do":"pause"} {"do":"resume"} {"do":"speed","factor":2.5}
//   {"do":"step","ms":100} {"do":"step","to":"next-task"}
//   {"do":"rewind","to":1500}   back to that virtual time (the session's stimuli after it dropped)
//   {"do":"reload"}             the plugins' files loaded anew, the session replayed on them
//   {"do":"finish"} {"do":"quit"}
// A set or event command becomes a scenario stimulus and is checked by the
// scenario's own grammar against the model's items, so that what the page
// may do is exactly what a scenario file may say, and a recorded session
// replays as one.
//
// Threads: pure functions of their arguments; the HTTP threads call them.
#ifndef VRX_HOST_VIEWERCOMMAND_H
#define VRX_HOST_VIEWERCOMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "vrx/host/ModelFiles.h"

namespace vrx {
namespace host {

constexpr double kMinSpeed = 0.1;
constexpr double kMaxSpeed = 100.0;
constexpr std::uint64_t kMaxStepMs = 3600000;  // one virtual hour

struct ViewerCommand {
  enum Kind { kStimulus, kPause, kResume, kSpeed, kStep, kStepToNextTask, kRewind, kReload, kFinish, kQuit } kind = kPause;
  std::string words;  // kStimulus: the scenario line after "at <t> ", e.g. "set 12 42"
  Stimulus stimulus;  // kStimulus: `words` once checked by makeStimulus; its time is set when applied
  double speed = 1.0;
  std::uint64_t stepMs = 0;
  std::uint64_t rewindTo = 0;  // kRewind: virtual ms
};

// Reads one command body; false with one line saying why.
bool parseViewerCommand(const std::string& body, ViewerCommand* command, std::string* why);

// The stimulus `words` at `time`, read and checked as a scenario line
// against `items`; false with the scenario's refusal (without file and line).
bool makeStimulus(const std::string& words, std::uint64_t time, const std::vector<ItemDefinition>& items,
                  bool haveDatapool, Stimulus* stimulus, std::string* why);

// What a session's recording may still take so that a batch run reads it
// back: a scenario file's byte bound (its duration line included) and its
// stimulus limit. The duration limit is checked where time moves.
class RecordingBudget {
 public:
  // Starts with what the model's own scenario already records.
  RecordingBudget(std::size_t stimuli = 0, std::size_t bytes = 0) : m_stimuli(stimuli), m_bytes(bytes) {}
  // Room for `stimulus` (at any time)? Takes it, or false with one line why.
  bool admit(const Stimulus& stimulus, std::string* why);

 private:
  std::size_t m_stimuli;
  std::size_t m_bytes;
};

}  // namespace host
}  // namespace vrx

#endif
