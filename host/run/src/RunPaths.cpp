#include "vrx/host/RunPaths.h"

#include <filesystem>
#include <system_error>

namespace vrx {
namespace host {

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code error;
  // Not normalised: "model/" stays "<cwd>/model/", so its shown last part is the same.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

void makePathsAbsolute(RunOptions* options) {
  options->modelDir = absolutePath(options->modelDir);
  for (std::string& folder : options->pluginPath) folder = absolutePath(folder);
  for (auto& given : options->pluginFiles) given.second = absolutePath(given.second);
  options->framesDir = absolutePath(options->framesDir);
  options->scenarioFile = absolutePath(options->scenarioFile);
  options->listenersFile = absolutePath(options->listenersFile);
}

}  // namespace host
}  // namespace vrx
