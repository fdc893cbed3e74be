// vrx-runner: runs a model folder with the stand-in host and prints its trace.
//
//   vrx-runner [--plugins DIR] [--frames DIR] MODEL_DIR
//   vrx-runner --check [--plugins DIR] MODEL_DIR
#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <string>

#include "vrx/host/ModelRun.h"

namespace {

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
  std::string error;
  const int code = check ? vrx::host::checkModel(options, std::cout, &error)
                         : vrx::host::runModel(options, std::cout, &error);
  std::cout.flush();
  if (code != 0) std::cerr << "vrx-runner: " << error << "\n";
  return code;
}
