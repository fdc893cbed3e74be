// --serve in vrx-runner, which links no viewer (Serve.h): the live runner
// beside it (VRX_LIVE_RUNNER, in the same folder) takes the command line over.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "Serve.h"
#include "vrx/host/ModelRun.h"

namespace vrx::runner {

int handOverServing(char** argv, std::string* error) {
#ifdef VRX_LIVE_RUNNER
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(argv[0]);
  path = path.substr(0, path.rfind('/') + 1) + VRX_LIVE_RUNNER;
  ::execv(path.c_str(), argv);
  *error = "--serve: the live runner " + path + " cannot be started (" + std::strerror(errno) + ")";
  return vrx::host::kExitUsage;
#else
  (void)argv;
  (void)error;
  return kServeHere;  // and serveModel says why not
#endif
}

int serveModel(const CommandLine&, std::string* error) {
  *error = "--serve: this runner was built without the viewer (VRX_VIEWER=OFF)";
  return vrx::host::kExitUsage;
}

}  // namespace vrx::runner
