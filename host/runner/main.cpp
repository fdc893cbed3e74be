// vrx-runner: runs a model folder with the stand-in host and prints its trace.
//
//   vrx-runner [--plugins DIR] [--frames DIR] MODEL_DIR
//   vrx-runner --check [--plugins DIR] MODEL_DIR
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "vrx/host/ModelRun.h"
#include "vrx/host/PluginCall.h"

namespace {

// Writes one line to stderr from a signal or terminate handler and ends the
// process; the trace went out line by line, so nothing written is lost.
[[noreturn]] void dieWith(const std::string& message, int code) {
  const std::string text = "vrx-runner: " + message + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  ::_exit(code);
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "arithmetic fault";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort";
    default: return "fatal signal";
  }
}

void onFatalSignal(int signal) {
  // Nothing here allocates; the one call that is not strictly
  // async-signal-safe asks the dynamic linker which library holds the code.
  char line[512];
  std::memcpy(line, "vrx-runner: ", 12);
  vrx::host::describeRunningPluginCall(line + 12, sizeof line - 12);
  std::size_t n = std::strlen(line);
  for (const char* part : {": crashed: ", signalName(signal), "\n"}) {
    const std::size_t len = std::strlen(part);
    if (n + len < sizeof line) {
      std::memcpy(line + n, part, len);
      n += len;
    }
  }
  ssize_t ignored = ::write(STDERR_FILENO, line, n);
  (void)ignored;
  ::_exit(vrx::host::kExitPluginCrashed);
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
  dieWith(vrx::host::describeRunningPluginCall() + ": " + what, vrx::host::kExitPluginThrew);
}

void installFailureReports() {
  static char alternateStack[64 * 1024];  // a stack overflow still gets its line
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = &onFatalSignal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
  std::set_terminate(&onTerminate);
}

void usage() {
  std::cerr << "usage: vrx-runner [--check] [--stats] [--plugins DIR] [--frames DIR] MODEL_DIR\n";
}

// Plugins sit in lib/vrx/plugins beside the runner's bin folder, in the build
// tree and in an installed SDK alike.
std::string defaultPluginDir() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "lib/vrx/plugins";
  std::string path(exe, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/'));  // bin
  path = path.substr(0, path.rfind('/'));  // prefix
  return path + "/lib/vrx/plugins";
}

}  // namespace

int main(int argc, char** argv) {
  vrx::host::RunOptions options;
  options.pluginDir = defaultPluginDir();
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check") {
      check = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if ((arg == "--plugins" || arg == "--frames") && i + 1 < argc) {
      (arg == "--plugins" ? options.pluginDir : options.framesDir) = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && options.modelDir.empty()) {
      options.modelDir = arg;
    } else {
      usage();
      return 1;
    }
  }
  if (options.modelDir.empty()) {
    usage();
    return 1;
  }
  installFailureReports();
  // Line by line, so that a plugin that crashes loses nothing of the trace.
  std::cout << std::unitbuf;
  std::string error;
  const int code = check ? vrx::host::checkModel(options, std::cout, &error)
                         : vrx::host::runModel(options, std::cout, &error);
  std::cout.flush();
  if (code != 0) std::cerr << "vrx-runner: " << error << "\n";
  // After an exception escaped a plugin the run was abandoned as it stood:
  // end without the exit-time leak check, which would only list that.
  if (code == vrx::host::kExitPluginThrew) ::_exit(code);
  return code;
}
