// The runner's exit codes, each with the sentence the runner manual
// (docs/runner.md, "Exit codes") gives it: the manual's table and this one
// are checked against each other by a test, so a code is added here and
// there at once. Every process of the runner (the supervisor, the run's
// child, the explorer, the viewer's trial) ends with one of these, or with
// 128 plus the stop signal it was asked to end on.
//
// Plain constants; no state, any thread.
#ifndef VRX_HOST_EXITCODES_H
#define VRX_HOST_EXITCODES_H

#include <cstddef>

namespace vrx {
namespace host {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBadModel = 2;
constexpr int kExitPlugin = 3;
constexpr int kExitRuntime = 4;
constexpr int kExitPluginThrew = 5;
constexpr int kExitPluginCrashed = 6;
constexpr int kExitNotCreated = 7;
constexpr int kExitPluginEnded = 8;  // the supervised run's: a plugin ended the process
constexpr int kExitNoReturn = 9;     // a plugin call did not return, or virtual time stood still
constexpr int kExitExploreFound = 10;  // --explore: a run failed; the summary and the folders say how
// A run stopped by SIGINT, SIGTERM or SIGHUP ends with this plus the signal.
constexpr int kExitStoppedBase = 128;

struct ExitCodeMeaning {
  int code;
  const char* meaning;  // the manual's sentence, as Markdown
};

// In the order of the codes.
constexpr ExitCodeMeaning kExitCodeMeanings[] = {
    {kExitOk, "the model ran to its end"},
    {kExitUsage,
     "wrong command line, or a `--frames` folder or a `--listeners` file that cannot be made, or an `--explore` "
     "`--out` folder that cannot be made"},
    {kExitBadModel, "not a model folder, or a malformed model, settings, datapool or scenario file"},
    {kExitPlugin,
     "a plugin is missing (not on the search path), not a plugin, built for another version, or adds more than "
     "4,096 catalog entries"},
    {kExitRuntime,
     "a failure while running (a datapool file that did not load, host memory exhausted, a leak, the run's process "
     "over `--memory-limit`), a thread the runner needs that could not be started, or output that could not be "
     "written: the trace or the `--check` listing (a full disk, a closed stdout, a reader that went away: `the trace "
     "could not be written: Broken pipe`, `the --check listing could not be written: No space left on device`), a "
     "`--listeners` file; with `--explore`, a run's runner that ended without a result (killed from outside) or a "
     "failure's folder that could not be written"},
    {kExitPluginThrew, "a C++ exception escaped a call into a plugin"},
    {kExitPluginCrashed,
     "a plugin crashed (segmentation fault, bus error, arithmetic fault, illegal instruction, abort), or any other "
     "signal ended the run's process (a trace trap, SIGUSR1, SIGXCPU, a stack overflow in a plugin's own thread, a "
     "SIGBUS from a truncated plugin file, a crash of the dynamic loader)"},
    {kExitNotCreated,
     "a component (runnable, stage provider, stage object) was not created, and `--allow-missing` was not given"},
    {kExitPluginEnded, "a plugin ended the run's process itself (`exit`, `_Exit`)"},
    {kExitNoReturn,
     "a plugin call on the main task did not return within the watchdog's budget (`--watchdog`), the run stood "
     "still that long between calls or did not end that long after its run, or virtual time stood still: more than "
     "1,000,000 main-task tasks ran at one virtual time (a task that posts itself with no delay, forever), after "
     "which the run stops there and shuts down; the line names the task that keeps posting, also when the tasks it "
     "posts are another plugin's (a task that changes an item, whose change handler posts)"},
    {kExitExploreFound, "`--explore`: a generated run failed (its line and folder are on stdout)"},
};
constexpr std::size_t kExitCodeCount = sizeof kExitCodeMeanings / sizeof kExitCodeMeanings[0];

// The manual's sentence for `code`, or null for a code the runner does not
// end with itself.
constexpr const char* exitCodeMeaning(int code) {
  for (const ExitCodeMeaning& m : kExitCodeMeanings)
    if (m.code == code) return m.meaning;
  return nullptr;
}

}  // namespace host
}  // namespace vrx

#endif
