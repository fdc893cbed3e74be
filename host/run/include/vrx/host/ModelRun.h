// Runs one model folder the way a host would, writing a deterministic trace:
// reads and checks the folder, loads the plugins model.cfg names, makes the
// services, enters the stages (Initialized, Prepared, Loaded, Running, with
// the stage providers' stages inserted where they say), creates and runs
// every runnable, plays the scenario in virtual time, then stops and
// releases everything in reverse order and checks that the plugins left
// nothing behind.
//
// Exit codes of runModel and checkModel: vrx/host/ExitCodes.h, with the
// sentence the runner manual (docs/runner.md) gives each.
#ifndef VRX_HOST_MODELRUN_H
#define VRX_HOST_MODELRUN_H

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vrx/host/ExitCodes.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/PngFile.h"
#include "vrx/host/Trace.h"

namespace vrx {
namespace host {

struct RunOptions {
  std::string modelDir;
  std::vector<std::string> pluginPath;  // folders searched for lib<name>.so, in order
  std::string framesDir;                // when set, every image item a commit changed goes here as PNG
  TraceFormat format = TraceFormat::kText;
  bool stats = false;         // figures for soak runs, on stderr
  bool allowMissing = false;  // a component that was not created is a trace line, not a failure
  bool strict = false;        // --check: lint findings are errors (exit 3), not warnings
  std::uint64_t maxTraceBytes = 1ull << 30;  // past it the run stops there (exit 4); 0: none
  std::string scenarioFile;   // read instead of the model's scenario.cfg when set
  std::string listenersFile;  // when set, the events plugins listened to are written there after the run
  // Plugins loaded from these files instead of being looked for: the name as
  // model.cfg gives it, and the file (the runner's --plugin-file NAME=FILE).
  std::vector<std::pair<std::string, std::string>> pluginFiles;
};

// The file the plugin `name` (as model.cfg gives it) is loaded from: the
// one options.pluginFiles names, or the one found in the search path.
bool locatePlugin(const RunOptions& options, const std::string& name, std::string* path, std::string* error);

// Trace of a full run to `trace`; on failure one line in `error`.
int runModel(const RunOptions& options, std::ostream& trace, std::string* error);

// A live run (the runner's --serve): instead of playing the scenario to its
// duration, the run asks the session how far to go and which stimuli to
// apply, until the session ends it. The scenario's own stimuli still apply
// at their times; stimuli of one time are applied before the tasks they
// cause, exactly as in a batch run, so the scenario the run reports at the
// end replays the session to the same trace.
//
// Threads: every call comes from the main task (the thread of runModelLive).
// Threads of this process now (/proc/self/task).
std::size_t processThreads();
// Whether a run in this process ended with threads its plugins started
// still running (the run failed for it, and kept the plugins loaded).
bool strayThreadsLeft();

class LiveSession {
 public:
  struct Model {
    std::vector<ItemDefinition> items;       // in identifier order
    bool hasDatapool = false;                // a datapoolFile setting exists (for checking stimuli)
    std::vector<std::string> values;         // each item's value when the runnables ran
    std::vector<std::string> stages;         // in the order entered
    std::vector<std::pair<std::string, std::string>> components;  // label, plugin
    // What the model's own scenario adds to the session's recording.
    std::size_t scenarioStimuli = 0;
    std::size_t scenarioBytes = 0;  // its lines, as recorded
  };
  // Before the plugin `name` is loaded from `path`: the file to load
  // instead (the viewer's private copy, so that a rebuild never changes a
  // library under a running session).
  virtual std::string pluginFile(const std::string& name, const std::string& path) {
    (void)name;
    return path;
  }
  // Once the runnables run.
  virtual void started(const Model& model) = 0;
  // Each stimulus as it is applied, the model scenario's (`own`) and the
  // session's, in the order of the recording.
  virtual void applied(const Stimulus& stimulus, bool own) {
    (void)stimulus, (void)own;
  }
  // Every trace line, as text and as its JSON object.
  virtual void traced(const std::string& text, const std::string& json) = 0;
  // After each step, the one that ended at virtual time `time`: the values
  // of the items a commit or a stimulus touched.
  virtual void values(std::uint64_t time, const std::vector<std::pair<std::uint32_t, std::string>>& changed) = 0;
  // An image item a commit changed, as its pixels (the session encodes them
  // when, and if, someone wants to see them).
  virtual void image(std::uint32_t item, RgbImage pixels) = 0;
  // Blocks until the run should move on. `now` is the virtual time reached,
  // `nextDue` the earliest queued task's due time (UINT64_MAX when none).
  // Sets `until` (at least `now`) and fills `stimuli`, each with a time in
  // (now, until]; false ends the run at `now`.
  virtual bool advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until,
                       std::vector<Stimulus>* stimuli) = 0;
  // Before the shutdown: the virtual time the run ended at, and the
  // scenario that replays the session (every stimulus applied, then that
  // time as its duration).
  virtual void finished(std::uint64_t end, const std::string& scenario) = 0;

 protected:
  ~LiveSession() = default;
};

// A live run; `trace` gets the text (or JSON) trace as a batch run writes it.
int runModelLive(const RunOptions& options, LiveSession& session, std::ostream& trace, std::string* error);
// Lists plugins, versions, exports and catalog entries without creating any
// component. Problems are listed in the output; `error` gets the first one.
int checkModel(const RunOptions& options, std::ostream& out, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
