// --check: what the plugins of a model folder are, without creating any
// component: for each plugin its file, exported symbols, version text and
// catalog entries, and the interface names registered more than once.
//
// It also lints each plugin that loads: symbols exported beyond the two entry
// points, catalog entries without a name or a factory, a service interface
// registered twice by one plugin (only the first would ever be used), and
// undefined symbols the host does not provide (asked only when loading
// failed: a plugin that loads has none). They are warnings, or errors
// (exit code 3) with --strict. A plugin that cannot be loaded at all is a
// problem, exit code 3, either way.
#include <dlfcn.h>

#include <cstring>

#include <map>
#include <string>
#include <vector>

#include "vrx/host/ElfExports.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/PluginSet.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/model/Stage.h"
#include "vrx/plugin/EntryPoints.h"

namespace vrx {
namespace host {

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
    line("file").field("plugin", name).field("file", path) << "  file: " << lineSafe(fileName(path));
    std::vector<std::string> symbols;
    if (!exportedSymbols(path, &symbols, &why)) {
      problemLine(name, why);
      continue;
    }
    std::string exports;
    for (const std::string& s : symbols) exports += (exports.empty() ? "" : " ") + lineSafe(s);
    line("exports").field("plugin", name).field("exports", symbols) << "  exports: " << exports;
    std::vector<std::string> findings;
    for (const std::string& s : symbols) {
      if (s != plugin::kGetVersionSymbol && s != plugin::kExtendCatalogSymbol)
        findings.push_back("exports " + lineSafe(s) + " beyond the two entry points");
    }
    PluginSet plugins;
    if (!plugins.load(name, path, &why)) {
      // Loading resolves every symbol at once; only when it could not is it
      // worth saying which undefined symbols nothing provides.
      ElfSymbols elf;
      std::string ignored;
      void* lazy = readElfSymbols(path, &elf, &ignored) ? dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL) : nullptr;
      if (lazy != nullptr) {
        for (const std::string& u : elf.undefined) {
          if (dlsym(lazy, u.c_str()) == nullptr && dlsym(RTLD_DEFAULT, u.c_str()) == nullptr)
            findings.push_back("undefined symbol " + lineSafe(u) + " the host does not provide");
        }
        dlclose(lazy);
      }
      for (const std::string& f : findings) problemLine(name, f);
      problemLine(name, why);
      continue;
    }
    const char* version = plugins.plugins().back().library->version();
    line("version").field("plugin", name).field("version", version != nullptr ? version : "")
        << "  version: " << quoteText(version != nullptr ? version : "");
    std::map<std::string, int> mine;
    std::uint32_t index = 0;
    for (const CatalogEntry& entry : plugins.catalog()) {
      const bool named = entry.interfaceName != nullptr && *entry.interfaceName != '\0';
      const std::string interface = named ? lineSafe(entry.interfaceName) : "(no name)";
      line("catalog").field("plugin", name).field("interface", interface) << "  catalog: " << interface;
      owners[interface].push_back(name);
      if (!named) findings.push_back("catalog entry " + std::to_string(index) + " has no interface name");
      if (entry.factory == nullptr) findings.push_back("catalog entry " + std::to_string(index) + " has no factory");
      // Runnables and stage providers are made once per factory; any other
      // name resolves to its first factory, so a second is never used.
      if (named && ++mine[interface] == 2 && interface != launcher::Runnable::catalogName() &&
          interface != model::StageProvider::catalogName())
        findings.push_back("registers " + interface + " more than once; only the first factory is ever used");
      ++index;
    }
    for (const std::string& f : findings) {
      const char* severity = options.strict ? "error" : "warning";
      line(severity).field("plugin", name).field("finding", f) << "  " << severity << ": " << f;
      if (options.strict) {
        if (error->empty()) *error = "plugin " + lineSafe(name) + ": " + f;
        code = kExitPlugin;
      }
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
