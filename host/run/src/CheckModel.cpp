// --check: what the plugins of a model folder are, without creating any
// component: for each plugin its file, exported symbols, version text and
// catalog entries, and the interface names registered more than once.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "vrx/host/ElfExports.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/PluginSet.h"

namespace vrx {
namespace host {

namespace {

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int checkModel(const RunOptions& options, std::ostream& out, std::string* error) {
  if (!isDirectory(options.modelDir)) {
    *error = lineSafe(options.modelDir) + ": not a model folder";
    return kExitBadModel;
  }
  const std::string modelFile = options.modelDir + "/model.cfg";
  std::string content;
  const FileProblem problem = readRegularFile(modelFile, kMaxModelFileBytes, &content, error);
  if (problem == FileProblem::kMissing) *error = lineSafe(options.modelDir) + ": not a model folder (no model.cfg)";
  ModelFile model;
  if (problem != FileProblem::kNone || !parseModelFile(modelFile, content, &model, error)) return kExitBadModel;

  Trace trace(out, options.format);
  auto line = [&](const char* kind) { return TraceLine(trace, kind, false); };
  int code = kExitOk;
  std::map<std::string, std::vector<std::string>> owners;  // interface name -> plugins
  auto problemLine = [&](const std::string& plugin, const std::string& why) {
    line("problem").field("plugin", plugin).field("problem", why) << "  problem: " << why;
    if (error->empty()) *error = why;
    code = kExitPlugin;
  };
  for (const std::string& name : model.plugins) {
    line("plugin").field("plugin", name) << "plugin " << lineSafe(name);
    std::string path, why;
    if (!findPlugin(name, options.modelDir, options.pluginPath, &path, &why)) {
      problemLine(name, why);
      continue;
    }
    line("file").field("plugin", name).field("file", path) << "  file: " << lineSafe(baseName(path));
    std::vector<std::string> symbols;
    if (!exportedSymbols(path, &symbols, &why)) {
      problemLine(name, why);
      continue;
    }
    std::string exports;
    for (const std::string& s : symbols) exports += (exports.empty() ? "" : " ") + lineSafe(s);
    line("exports").field("plugin", name).field("exports", symbols) << "  exports: " << exports;
    PluginSet plugins;
    if (!plugins.load(name, path, &why)) {
      problemLine(name, why);
      continue;
    }
    const char* version = plugins.plugins().back().library->version();
    line("version").field("plugin", name).field("version", version != nullptr ? version : "")
        << "  version: " << quoteText(version != nullptr ? version : "");
    for (const CatalogEntry& entry : plugins.catalog()) {
      const std::string interface = entry.interfaceName != nullptr ? lineSafe(entry.interfaceName) : "(no name)";
      line("catalog").field("plugin", name).field("interface", interface) << "  catalog: " << interface;
      owners[interface].push_back(name);
    }
  }
  for (const auto& o : owners) {
    if (o.second.size() < 2) continue;
    std::string who;
    for (const std::string& p : o.second) who += (who.empty() ? "" : ", ") + lineSafe(p);
    line("registered-twice").field("interface", o.first).field("plugins", o.second)
        << "registered more than once: " << o.first << " (" << who << ")";
  }
  return code;
}

}  // namespace host
}  // namespace vrx
