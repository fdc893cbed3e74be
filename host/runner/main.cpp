// vrx-runner: runs a model folder with the stand-in host and writes its
// trace (docs/runner.md). The command line is parsed with CLI11; a failure
// inside a plugin (an exception, a fatal signal) ends the run with one line.
// Each mode is then one call into the host's libraries: a batch run
// (runModel), --check (checkModel) and --serve (serveModel) in the
// supervised child, --explore (explore, host/explore) in this process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "CommandLine.h"
#include "vrx/host/Explore.h"
#include "Serve.h"
#include "vrx/core/Testing.h"
#include "vrx/host/CallRecord.h"
#include "vrx/host/FailureRecord.h"
#include "vrx/host/FatalSignal.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/Supervisor.h"
#include "vrx/host/TraceOutput.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/PluginSet.h"
#include "vrx/host/RunOutcome.h"
#include "vrx/host/RunPaths.h"
#include "vrx/plugin/Version.h"

namespace {

using vrx::runner::CommandLine;

// A failure outside the run's own return (an assertion, a terminate): the
// record handed over (or its line written, unsupervised), then the end.
[[noreturn]] void dieWith(vrx::host::FailureRecord& failure, std::int32_t kind, const std::string& message, int code) {
  failure.kind = kind;
  failure.exitCode = code;
  vrx::host::setField(failure.message, message.substr(0, vrx::host::utf8Cut(message, sizeof failure.message - 1)));
  vrx::host::reportFailure(failure);
  ::_exit(code);
}

// A kit assertion (or the core's check of a freed block) in a run: one line
// naming the call, instead of the core's own line followed by the abort's.
void onAssertion(const char* expression, const char* path, int line) {
  vrx::host::FailureRecord failure;
  vrx::host::placeRunningCall(&failure);
  dieWith(failure, vrx::host::FailureRecord::kAssertion,
          std::string("assertion failed: ") + (expression ? expression : "?") + " at " + (path ? path : "?") + ":" +
              std::to_string(line),
          vrx::host::kExitPluginCrashed);
}

void onTerminate() {
  std::string what = "terminate called";
  if (std::current_exception()) {
    try {
      throw;
    } catch (...) {
      what = "exception: " + vrx::host::currentExceptionText();
    }
  }
  vrx::host::FailureRecord failure;
  vrx::host::placeRunningCall(&failure);
  dieWith(failure, vrx::host::FailureRecord::kException, what, vrx::host::kExitPluginThrew);
}

void installFailureReports() {
  vrx::host::FatalSignalReport report;
  report.alternateStack = true;  // a stack overflow still gets its line
  vrx::host::installFatalSignalReport(report);
  std::set_terminate(&onTerminate);
  vrx_testing_setAssertHandler(&onAssertion);
}

// The process-wide set-up that comes before anything is opened.
//  - A standard descriptor the runner was started without (`>&-`) is taken
//    by /dev/null, read-only: otherwise the first file the runner opens
//    would get its number, and the trace or a plugin's output would land in
//    it. Writing to it fails as writing to a closed descriptor does, so a
//    trace sent there is still a failed run (exit 4), not one gone quietly.
//  - SIGPIPE is ignored in every process of the runner: a reader that went
//    away (`| head -1`) makes a write fail, which the trace reports as the
//    host's own failure, instead of a signal that looks like a plugin crash.
//  - SIGCHLD is at its default and no signal is blocked, whatever the
//    runner was started with (`env --ignore-signal=CHLD`, a launcher's
//    mask): an ignored SIGCHLD has the kernel reap every child unseen, and
//    the supervisor, the explorer and the trial would never learn how one
//    ended.
void prepareProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) {  // only when a lower one was not free either
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Plugins sit in lib/vrx/plugins beside the runner's bin folder (the
// installed layout's folders, VRX_PLUGINS_FROM_BINDIR), in the build tree and
// in an installed SDK alike.
std::string defaultPluginDir() {
  std::string relative = VRX_PLUGINS_FROM_BINDIR;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return relative;
  std::string path(exe, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/'));  // the runner's folder
  while (relative.compare(0, 3, "../") == 0) {
    path = path.substr(0, path.rfind('/'));
    relative = relative.substr(3);
  }
  return path + "/" + relative;
}


constexpr int kGoOn = -1;

// Parses the command line into `line`: kGoOn, or the exit code when parsing
// already ended the program (help, version, a refusal on stderr).
int parseCommandLine(int argc, char** argv, CommandLine* line) {
  vrx::host::RunOptions& options = line->options;
  CLI::App app("Runs a model folder with the stand-in host of the VRX plugin SDK and writes its trace.",
               "vrx-runner");
  app.set_version_flag("--version", std::string("vrx-runner ") + VRX_SDK_VERSION + ", plugin ABI \"" +
                                        vrx::plugin::kVersionText + "\"");
  app.add_option("model", options.modelDir, "the model folder (model.cfg, settings.cfg, scenario.cfg, ...)")
      ->required();
  app.add_flag("--check", line->check,
               "list each plugin's file, exports, version and catalog instead of running the model");
  app.add_option("--plugins", line->pluginDirs,
                 "a folder searched for lib<name>.so; may be given more than once, searched in order before "
                 "$VRX_PLUGIN_PATH (folders separated by ':') and the runner's own lib/vrx/plugins")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--plugin-file", line->pluginFiles,
                 "NAME=FILE: load the plugin model.cfg names NAME from FILE instead of looking for it; may be given "
                 "more than once")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--frames", options.framesDir,
                 "write every image item a commit changed to this folder as item<id>-<frame>.png (made if needed)");
  app.add_option("-o,--trace", line->tracePath, "write the trace to this file instead of standard output");
  app.add_option("--format", line->format, "trace and --check listing as 'text' lines or 'json' lines")
      ->check(CLI::IsMember({"text", "json"}));
  app.add_flag("--strict", options.strict,
               "with --check: lint findings (extra exports, catalog entries without a name, a service "
               "registered twice, undefined symbols) fail the check instead of being warnings");
  app.add_flag("--allow-missing", options.allowMissing,
               "a component whose factory returned nothing is a trace line, not a failure (exit 7)");
  app.add_flag("--stats", options.stats, "print commit and memory figures on stderr after the run");
  app.add_option("--serve", line->serve,
                 "run the model live and serve a viewer page on [ADDR:]PORT (default address 127.0.0.1; port 0 "
                 "picks a free one); prints the address to open, with the session token")
      ->excludes("--check");
  app.add_option("--speed", line->speed, "with --serve: virtual ms per wall ms at the start (0.1 to 100)")
      ->check(CLI::Range(0.1, 100.0));
  app.add_flag("--paused", line->paused, "with --serve: start paused");
  app.add_flag("--allow-remote", line->allowRemote,
               "with --serve: allow an address other machines reach (refused without it; a warning with it)");
  app.add_option("--reload", line->reload,
                 "with --serve: 'auto' reloads the plugins as soon as a changed file settles, 'manual' (the "
                 "default) waits for the page's Reload")
      ->check(CLI::IsMember({"auto", "manual"}));
  app.add_option("--max-clients", line->maxClients, "with --serve: pages (update streams) served at once")
      ->check(CLI::Range(1, 1000));
  app.add_option("--watchdog", line->supervision.watchdogSeconds,
                 "end the run when it makes no step for this many seconds of its own wall time: a plugin call on the "
                 "main task that has not returned, a run that stands still or does not end (exit 9); 0 for no limit")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--memory-limit", line->supervision.memoryLimitMiB,
                 "end the run when its processes hold more than this many MiB of resident memory (exit 4; default " +
                     std::to_string(line->supervision.memoryLimitMiB) + "); 0 for no limit")
      ->check(CLI::Range(0, 1 << 24));
  std::uint64_t maxTraceMiB = options.maxTraceBytes >> 20;
  app.add_option("--max-trace", maxTraceMiB,
                 "stop the run when its trace passes this many MiB (exit 4); 0 for no limit")
      ->check(CLI::Range(0, 1 << 24));
  app.add_option("--scenario", options.scenarioFile, "read this file instead of the model's scenario.cfg");
  app.add_option("--listeners", options.listenersFile,
                 "after the run, write the events plugins listened to to this file (group and event, one per line)");
  app.add_option("--explore", line->explore,
                 "run N generated scenarios on the model, each in a runner of its own, and shrink every kind of "
                 "failure to a model folder that replays it (docs/explore.md); exit 10 when a run failed")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000000}))
      ->excludes("--check")
      ->excludes("--serve");
  app.add_option("--seed", line->exploring.seed, "with --explore: the seed of the generated scenarios (default 1)");
  app.add_option("--jobs", line->exploring.jobs, "with --explore: runs at once (default 1)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--out", line->exploring.outDir,
                 "with --explore: the folder for the shrunk failures (default vrx-explore)");
  app.add_option("--outcome-fd", line->supervision.outcomeFd,
                 "when the run has ended, write how it ended to this open descriptor as one JSON object (exit code, "
                 "kind of failure, plugin, phase, time, line, frames: docs/runner.md), for a program that started the "
                 "runner")
      ->check(CLI::Range(0, INT_MAX));
  app.add_flag("--in-process", line->inProcess,
               "load and run the plugins in the runner's own process, unsupervised (for a debugger): a plugin that "
               "ends the process then ends the runner without a line, and there is no watchdog");
  app.allow_extras();  // reported below, an unknown option by its own name
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "vrx-runner: " << vrx::host::reportLine(e.what()) << " (see vrx-runner --help)\n";
    return vrx::host::kExitUsage;
  }
  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    std::string first = extras.front();
    for (const std::string& e : extras) {
      if (!e.empty() && e[0] == '-') {
        first = e;
        break;
      }
    }
    std::cerr << "vrx-runner: " << (first[0] == '-' ? "unknown option '" : "unexpected argument '")
              << vrx::host::reportLine(first) << "' (see vrx-runner --help)\n";
    return vrx::host::kExitUsage;
  }
  for (const std::string& given : line->pluginFiles) {
    const std::size_t equals = given.find('=');
    if (equals == 0 || equals == std::string::npos || equals + 1 == given.size()) {
      std::cerr << "vrx-runner: --plugin-file " << vrx::host::reportLine(given)
                << ": expected NAME=FILE (see vrx-runner --help)\n";
      return vrx::host::kExitUsage;
    }
    options.pluginFiles.emplace_back(given.substr(0, equals), given.substr(equals + 1));
  }
  if (const int fd = line->supervision.outcomeFd; fd >= 0) {
    if (::fcntl(fd, F_GETFD) == -1) {
      std::cerr << "vrx-runner: --outcome-fd " << fd << ": not an open descriptor (see vrx-runner --help)\n";
      return vrx::host::kExitUsage;
    }
  }
  options.format = line->format == "json" ? vrx::host::TraceFormat::kJson : vrx::host::TraceFormat::kText;
  line->watchdogGiven = app.count("--watchdog") != 0;
  options.maxTraceBytes = static_cast<std::uint64_t>(maxTraceMiB) << 20;
  return kGoOn;
}

// --plugins folders, then $VRX_PLUGIN_PATH's, then the runner's own.
std::vector<std::string> pluginSearchPath(const std::vector<std::string>& given) {
  std::vector<std::string> path = given;
  if (const char* env = std::getenv("VRX_PLUGIN_PATH")) {
    std::string list(env);
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t colon = std::min(list.find(':', start), list.size());
      if (colon > start) path.push_back(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  path.push_back(defaultPluginDir());
  return path;
}

// A failure of the runner's own, outside a run (a serving or trace file
// refused, the exploration's): its line, and the outcome for the starter.
int endWith(const CommandLine& line, int code, const std::string& error) {
  vrx::host::RunOutcome outcome;
  outcome.exitCode = code;
  outcome.failed = code != vrx::host::kExitOk;
  outcome.failure = vrx::host::runFailure(code, error);
  if (outcome.failed && code != vrx::host::kExitExploreFound) vrx::host::sayFailureLine(outcome.failure);
  vrx::host::writeOutcome(line.supervision.outcomeFd, outcome);
  return code;
}

// --explore: the runs are this executable again, each given the --plugins
// folders as absolute paths; the replay lines show them as given.
int exploreModel(CommandLine& line, const char* argv0) {
  vrx::runner::ExploreOptions& explore = line.exploring;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  explore.runner = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(argv0);
  for (const std::string& dir : line.pluginDirs) {
    explore.runArgs.insert(explore.runArgs.end(), {"--plugins", std::filesystem::absolute(dir).string()});
    explore.replayArgs.insert(explore.replayArgs.end(), {"--plugins", dir});
  }
  explore.modelDir = line.options.modelDir;
  explore.runs = line.explore;
  explore.json = line.options.format == vrx::host::TraceFormat::kJson;
  if (line.watchdogGiven) explore.watchdogSeconds = line.supervision.watchdogSeconds;
  std::string error;
  const int code = vrx::runner::explore(explore, &error);
  return endWith(line, code, code == vrx::runner::kExitExploreFound ? "a generated run failed" : error);
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  CommandLine line;
  const int parsed = parseCommandLine(argc, argv, &line);
  if (parsed != kGoOn) return parsed;
  if (!line.serve.empty()) {
    std::string why;
    const int code = vrx::runner::handOverServing(argv, &why);
    if (code != vrx::runner::kServeHere) return endWith(line, code, why);
  }
  // Handed on to the live runner above, to nothing from here on: not to the
  // explorer's runs, not to what a plugin starts.
  if (line.supervision.outcomeFd >= 0) ::fcntl(line.supervision.outcomeFd, F_SETFD, FD_CLOEXEC);
  vrx::host::RunOptions& options = line.options;
  options.pluginPath = pluginSearchPath(line.pluginDirs);

  // -o is opened before anything runs, so that a file that cannot be
  // written is refused at once; the run's process takes it over.
  int traceFd = -1;
  if (!line.tracePath.empty()) {
    traceFd = ::open(line.tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (traceFd < 0) {
      return endWith(line, vrx::host::kExitUsage, "--trace " + line.tracePath + ": cannot be written");
    }
  }
  // The trace's descriptor, the run's process's own (TraceOutput.h); it
  // outlives the run, for a plugin's thread that may still write to it.
  vrx::host::TraceOutput trace;

  if (line.explore != 0) return exploreModel(line, argv[0]);
  std::string error;
  // A plugin's chdir moves none of the paths the run (or a replay) uses.
  vrx::host::makePathsAbsolute(&options);
  line.tracePath = vrx::host::absolutePath(line.tracePath);
  // The plugins are loaded and run in a child process; this one watches it.
  const auto runOrCheck = [&] {
    installFailureReports();
    if (line.serve.empty()) trace.open(traceFd);  // a served session writes its -o file itself
    std::ostream& out = trace.stream();
    int code = !line.serve.empty() ? vrx::runner::serveModel(line, &error)
               : line.check        ? vrx::host::checkModel(options, out, &error)
                                   : vrx::host::runModel(options, out, &error);
    // What a stream kept back to its end (a -o file's last block, its
    // close) is output too: lost, it fails a run that went well. (A file a
    // plugin's stray thread may still write to is left open.)
    out.flush();
    if (!vrx::host::strayThreadsLeft()) trace.close();
    if (code == 0 && line.serve.empty() && !out) {  // a served session's stdout has only its address
      error = std::string(line.check ? "the --check listing" : "the trace") + " could not be written";
      code = vrx::host::kExitRuntime;
    }
    if (code != 0) vrx::host::reportFailure(vrx::host::runFailure(code, error));
    if (line.inProcess) {  // no supervisor to say how it ended
      vrx::host::RunOutcome outcome;
      outcome.exitCode = code;
      outcome.failed = code != 0;
      outcome.failure = vrx::host::runFailure(code, error);
      vrx::host::writeOutcome(line.supervision.outcomeFd, outcome);
    }
    // After an exception escaped a plugin the run was abandoned as it stood:
    // end without the exit-time leak check, which would only list that.
    if (code == vrx::host::kExitPluginThrew) ::_exit(code);
    return code;
  };
  const int code = line.inProcess ? runOrCheck() : vrx::host::runSupervised(line.supervision, runOrCheck);
  // A thread a plugin started and never joined may still run its code: the
  // process ends here, without the exit-time destructors it would race.
  if (vrx::host::strayThreadsLeft()) {
    std::cout.flush();
    std::cerr.flush();
    ::_exit(code);
  }
  return code;
}
