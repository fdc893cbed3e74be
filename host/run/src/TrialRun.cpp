#include "vrx/host/TrialRun.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <system_error>

#include "vrx/host/ChildProcess.h"
#include "vrx/host/RunOutcome.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/Sweeper.h"

namespace vrx {
namespace host {

namespace {

// The program that runs a trial when none is named: this one (the live
// runner runs batch too).
std::string thisProgram() {
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::string() : self.string();
}

}  // namespace

TrialOutcome runTrial(const Trial& trial, const std::atomic<bool>& stop) {
  TrialOutcome outcome;
  const RunOptions& options = trial.options;
  const std::string program = trial.program.empty() ? thisProgram() : trial.program;
  const std::string folder = program.empty() ? std::string() : makeTempFolder("vrx-trial-");
  if (folder.empty()) {
    outcome.failure = "no trial run could be started";
    return outcome;
  }
  {
    std::ofstream scenario(folder + "/scenario.cfg");
    for (const Stimulus& s : trial.stimuli) scenario << scenarioLine(s) << "\n";
    scenario << "duration " << trial.to << "\n";
  }
  std::vector<std::string> args = {program, options.modelDir, "--scenario", folder + "/scenario.cfg",
                                   "-o", folder + "/trace", "--watchdog", std::to_string(trial.watchdogSeconds)};
  if (options.allowMissing) args.push_back("--allow-missing");
  for (const std::string& folder : options.pluginPath) args.insert(args.end(), {"--plugins", folder});  // one not given by file
  for (const auto& file : options.pluginFiles) args.insert(args.end(), {"--plugin-file", file.first + "=" + file.second});
  const std::string errors = folder + "/stderr";
  // How the trial ended comes back as the runner's outcome record.
  const std::string outcomePath = folder + "/outcome";
  const int outcomeFd = createOutcomeFile(outcomePath);
  if (outcomeFd >= 0) args.insert(args.end(), {"--outcome-fd", std::to_string(kHandedOverFd)});
  const pid_t pid = startProgram(args, "/dev/null", errors, outcomeFd);
  if (outcomeFd >= 0) ::close(outcomeFd);
  int code = kExitRuntime;
  if (pid < 0) {
    outcome.failure = "the trial run " + lineSafe(program) + " could not be started";
  } else {
    outcome.started = true;
    sweepGroup(pid);
    // A stop ends the trial with the session.
    ChildEnd end;
    while (!(end = waitChildFor(pid, std::chrono::milliseconds(50))).ended())
      if (stop.load()) end = endChild(pid, SIGKILL, std::chrono::milliseconds(0));
    code = end.kind == ChildEnd::kExited ? end.code : end.kind == ChildEnd::kKilled ? kExitPluginCrashed : kExitRuntime;
    // The runner's outcome says how the trial failed (none: it was killed
    // from outside, and its exit says what there is to say).
    RunOutcome record;
    const bool recorded = readOutcomeFile(outcomePath, &record);
    if (code != kExitOk)
      outcome.failure = recorded && record.failed ? failureLine(record.failure)
                                                  : "exit code " + std::to_string(code) + (recorded ? "" : ", no outcome");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  forgetFolder(folder);
  outcome.code = code;
  return outcome;
}

}  // namespace host
}  // namespace vrx
