// --check: what the plugins of a model folder are, without creating any
// component: for each plugin its file, exported symbols, version text and
// catalog entries, and the service names registered more than once. Given a
// plugin file instead of a model folder, that plugin alone.
//
// It also lints each plugin that loads: symbols exported beyond the two entry
// points, catalog entries without a name, a service interface
// registered twice by one plugin (only the first would ever be used), and
// undefined symbols the host does not provide (asked only when loading
// failed: a plugin that loads has none). They are warnings, or errors
// (exit code 3) with --strict. A plugin that cannot be loaded at all is a
// problem, exit code 3, either way.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include <map>
#include <string>
#include <vector>

#include "vrx/host/ElfExports.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/PluginSet.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/model/Stage.h"
#include "vrx/plugin/EntryPoints.h"

namespace vrx {
namespace host {

namespace {

// One --check: its trace, its exit code and the first problem's line.
class Check {
 public:
  Check(const RunOptions& options, std::ostream& out, std::string* error)
      : m_options(options), m_trace(out, options.format), m_error(error) {
    m_trace.setFailureHandling("the --check listing", nullptr);
  }

  void plugin(const std::string& name);
  void registeredTwice();
  // A listing that did not reach its file or pipe fails a check that found
  // nothing else (exit 4); a plugin's problem keeps its own code and line.
  int code() const {
    if (m_code == kExitOk && !m_trace.failure().empty()) {
      *m_error = m_trace.failure();
      return kExitRuntime;
    }
    return m_code;
  }

 private:
  TraceLine line(const char* kind) { return TraceLine(m_trace, kind, false); }
  void problem(const std::string& plugin, const std::string& why);
  // Exports beyond the two entry points.
  void lintExports(const std::vector<std::string>& symbols, std::vector<std::string>* findings);
  // A plugin that did not load: which of its undefined symbols nothing provides.
  void lintUndefined(const std::string& path, std::vector<std::string>* findings);
  // Entries without a name, a service registered twice (one without a
  // factory is refused at load).
  void lintCatalog(const std::string& name, const Catalog& catalog, std::vector<std::string>* findings);
  void report(const std::string& name, const std::vector<std::string>& findings);

  const RunOptions& m_options;
  Trace m_trace;
  std::string* m_error;
  int m_code = kExitOk;
  std::map<std::string, std::vector<std::string>> m_owners;  // interface name -> plugins
};

void Check::problem(const std::string& plugin, const std::string& why) {
  // The loader's text holds the plugin's own words (a version text, a
  // library name it needs): escaped as on stderr.
  line("problem").field("plugin", plugin).field("problem", why) << "  problem: " << lineSafe(why);
  if (m_error->empty()) *m_error = why;
  m_code = kExitPlugin;
}

void Check::lintExports(const std::vector<std::string>& symbols, std::vector<std::string>* findings) {
  for (const std::string& s : symbols) {
    if (s != plugin::kGetVersionSymbol && s != plugin::kExtendCatalogSymbol)
      findings->push_back("exports " + lineSafe(s) + " beyond the two entry points");
  }
}

void Check::lintUndefined(const std::string& path, std::vector<std::string>* findings) {
  // Loading resolves every symbol at once; only when it could not is it
  // worth saying which undefined symbols nothing provides. Loaded lazily,
  // the plugin's static constructors run now, for the first time: inside
  // the call boundary, as in every load, so that a throw, a crash or a hang
  // there is named.
  ElfSymbols elf;
  std::string ignored;
  if (!readElfSymbols(path, &elf, &ignored)) return;
  void* lazy = nullptr;
  {
    void* (*volatile openLibrary)(const char*, int) = &dlopen;  // see PluginLibrary::open
    PluginCall call("loading (static constructors)", nullptr, path.c_str());
    lazy = openLibrary(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  }
  if (lazy == nullptr) return;
  for (const std::string& u : elf.undefined) {
    if (dlsym(lazy, u.c_str()) == nullptr && dlsym(RTLD_DEFAULT, u.c_str()) == nullptr)
      findings->push_back("undefined symbol " + lineSafe(u) + " the host does not provide");
  }
  dlclose(lazy);
}

void Check::lintCatalog(const std::string& name, const Catalog& catalog, std::vector<std::string>* findings) {
  std::map<std::string, int> mine;
  std::uint32_t index = 0;
  for (const CatalogEntry& entry : catalog) {
    const bool named = entry.interfaceName != nullptr && *entry.interfaceName != '\0';
    const std::string interface = named ? lineSafe(entry.interfaceName) : "(no name)";
    line("catalog").field("plugin", name).field("interface", interface) << "  catalog: " << interface;
    m_owners[interface].push_back(name);
    if (!named) findings->push_back("catalog entry " + std::to_string(index) + " has no interface name");
    // Runnables and stage providers are made once per factory; any other
    // name resolves to its first factory, so a second is never used.
    if (named && ++mine[interface] == 2 && interface != launcher::Runnable::catalogName() &&
        interface != model::StageProvider::catalogName())
      findings->push_back("registers " + interface + " more than once; only the first factory is ever used");
    ++index;
  }
}

void Check::report(const std::string& name, const std::vector<std::string>& findings) {
  for (const std::string& f : findings) {
    const char* severity = m_options.strict ? "error" : "warning";
    line(severity).field("plugin", name).field("finding", f) << "  " << severity << ": " << f;
    if (m_options.strict) {
      if (m_error->empty()) *m_error = "plugin " + lineSafe(name) + ": " + f;
      m_code = kExitPlugin;
    }
  }
}

void Check::plugin(const std::string& name) {
  line("plugin").field("plugin", name) << "plugin " << lineSafe(name);
  std::string path, why;
  if (!locatePlugin(m_options, name, &path, &why)) return problem(name, why);
  line("file").field("plugin", name).field("file", path) << "  file: " << lineSafe(fileName(path));
  std::vector<std::string> symbols;
  if (!exportedSymbols(path, &symbols, &why)) return problem(name, why);
  std::string exports;
  for (const std::string& s : symbols) exports += (exports.empty() ? "" : " ") + lineSafe(s);
  line("exports").field("plugin", name).field("exports", symbols) << "  exports: " << exports;
  std::vector<std::string> findings;
  lintExports(symbols, &findings);
  PluginSet plugins;
  if (!plugins.load(name, path, &why)) {
    lintUndefined(path, &findings);
    for (const std::string& f : findings) problem(name, f);
    return problem(name, why);
  }
  // The plugin's own memory: a wild pointer faults under this mark.
  PluginCall reading("reading its version text and catalog", nullptr, name.c_str());
  const char* version = plugins.plugins().back().library->version();
  line("version").field("plugin", name).field("version", version != nullptr ? version : "")
      << "  version: " << quoteText(version != nullptr ? version : "");
  lintCatalog(name, plugins.catalog(), &findings);
  report(name, findings);
}

void Check::registeredTwice() {
  for (const auto& o : m_owners) {
    // Several runnables and stage providers in one model are the usual case.
    if (o.second.size() < 2 || o.first == launcher::Runnable::catalogName() ||
        o.first == model::StageProvider::catalogName())
      continue;
    std::string who;
    for (const std::string& p : o.second) who += (who.empty() ? "" : ", ") + lineSafe(p);
    line("registered-twice").field("interface", o.first).field("plugins", o.second)
        << "registered more than once: " << o.first << " (" << who << ")";
  }
}

}  // namespace

int checkModel(const RunOptions& options, std::ostream& out, std::string* error) {
  // A plugin file on its own: linted as if a model named it by path.
  struct stat st;
  if (::stat(options.modelDir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    RunOptions bare = options;
    bare.modelDir.clear();
    Check check(bare, out, error);
    check.plugin(options.modelDir);
    return check.code();
  }
  ModelFile model;
  if (!readModelConfig(options.modelDir, &model, error)) return kExitBadModel;
  Check check(options, out, error);
  for (const std::string& name : model.plugins) check.plugin(name);
  check.registeredTwice();
  return check.code();
}

}  // namespace host
}  // namespace vrx
