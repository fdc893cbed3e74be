#include "vrx/host/NoMemory.h"
#include "vrx/host/ModelRun.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "vrx/core/Testing.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/HostServices.h"
#include "vrx/host/HostEventQueue.h"
#include "vrx/host/HostFactoryContext.h"
#include "vrx/host/HostLog.h"
#include "vrx/host/HostResourcer.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/ElfExports.h"
#include "vrx/host/PluginLibrary.h"
#include "vrx/host/PngFile.h"
#include "vrx/host/VirtualDispatcher.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/model/Stage.h"

namespace vrx {
namespace host {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True (with the line in `error`) when something other than a regular file
// stands at `path`.
bool refuseSpecialFile(const std::string& path, std::string* error) {
  const std::string kind = specialFileKind(path);
  if (kind.empty()) return false;
  *error = path + ": is " + kind + ", not a file";
  return true;
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string pluginPath(const RunOptions& options, const std::string& name) {
  const bool isPath = name.find('/') != std::string::npos ||
                      (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0);
  if (isPath) return name[0] == '/' ? name : options.modelDir + "/" + name;
  return options.pluginDir + "/lib" + name + ".so";
}

// Everything one run owns, released in reverse order by the destructor.
// Plugins of the running model by load address, for naming the plugin of a
// failing call. Written on the main task at load and unload only.
std::vector<std::pair<const void*, std::string>> g_loadedPlugins;

std::string pluginNamed(const void* code, const std::string& named) {
  if (!named.empty()) return baseName(named);
  Dl_info info;
  if (code != nullptr && dladdr(code, &info) != 0) {
    for (const auto& loaded : g_loadedPlugins)
      if (loaded.first == info.dli_fbase) return loaded.second;
    if (info.dli_fname != nullptr) return baseName(info.dli_fname);
  }
  return "(unknown)";
}

std::string describeCall(const std::string& phase, const void* code, const std::string& named) {
  return "plugin " + lineSafe(pluginNamed(code, named)) + ", in " + phase + ", at t=" +
         std::to_string(PluginCall::time());
}

class Run {
 public:
  Run(const RunOptions& options, std::ostream& trace) : m_options(options), m_trace(trace) {}
  ~Run() {
    shutdown();
    vrx_testing_setFailureObserver(nullptr, nullptr);
  }

  int execute(std::string* error);

 private:
  static void onAllocationFailure(unsigned size, const void* caller, void* context);
  std::ostream& line() { return m_trace << "t=" << (m_services.dispatcher.valid() ? m_services.dispatcher->now() : 0) << " "; }
  int readModel(std::string* error);
  int loadPlugins(std::string* error);
  int makeServices(std::string* error);
  void enterStages();
  void createRunnables();
  int play(std::string* error);
  void shutdown();
  void writeFrame();
  void noteMade(InterfaceBase* object, const std::string& interface);
  int checkComponents(std::string* error);
  std::string pluginOfFactory(FactoryFunction factory) const;

  RunOptions m_options;
  std::ostream& m_trace;
  ModelFile m_model;
  Scenario m_scenario;
  std::vector<ItemDefinition> m_datapoolItems;

  std::vector<std::unique_ptr<PluginLibrary>> m_plugins;
  std::vector<std::pair<const void*, std::string>> m_pluginBases;  // load address -> plugin
  std::map<const void*, std::string> m_made;  // interfaces of the components factories returned, by block
  std::vector<std::string> m_misuse;
  std::uint64_t m_commits = 0, m_blocksAfterTenth = 0, m_highestAfterTenth = 0;
  std::vector<std::pair<std::uint32_t, std::string>> m_entryOwner;  // first entry index -> plugin
  Catalog m_catalog;

  RefCountedPtr<HostFactoryContext> m_context;
  HostServices m_services;
  std::string m_frameError;
  std::uint32_t m_framesWritten = 0;

  std::vector<std::pair<std::string, RefCountedPtr<InterfaceBase>>> m_stages;  // entered, in order
  std::vector<std::pair<std::string, RefCountedPtr<launcher::Runnable>>> m_runnables;
  bool m_running = false;
  bool m_shutDown = false;
  std::string m_leak;
};

int Run::readModel(std::string* error) {
  if (!isDirectory(m_options.modelDir)) {
    *error = m_options.modelDir + ": not a model folder";
    return kExitBadModel;
  }
  const std::string modelFile = m_options.modelDir + "/model.cfg";
  std::string content;
  if (refuseSpecialFile(modelFile, error)) return kExitBadModel;
  if (!isFile(modelFile)) {
    *error = m_options.modelDir + ": not a model folder (no model.cfg)";
    return kExitBadModel;
  }
  if (!readModelFile(modelFile, &content, error) || !parseModelFile(modelFile, content, &m_model, error))
    return kExitBadModel;

  if (!m_services.make(error)) return kExitRuntime;
  // settings.cfg and scenario.cfg are optional, but one that is there and is
  // not a regular file is refused, not skipped.
  const std::string settingsFile = m_options.modelDir + "/settings.cfg";
  if (refuseSpecialFile(settingsFile, error) || (isFile(settingsFile) && !m_services.settings->loadFile(settingsFile, error)))
    return kExitBadModel;
  m_services.settings->set("vrx.model.default.path", configuration::kSettingText, absolutePath(m_options.modelDir));

  const std::string scenarioFile = m_options.modelDir + "/scenario.cfg";
  if (refuseSpecialFile(scenarioFile, error)) return kExitBadModel;
  if (isFile(scenarioFile) &&
      (!readModelFile(scenarioFile, &content, error) || !parseScenario(scenarioFile, content, &m_scenario, error)))
    return kExitBadModel;

  // The datapool file is checked before anything is created, so a broken one
  // is refused as a whole instead of failing half-way through a run.
  SettingEntry datapoolFile;
  const bool hasDatapool = m_services.settings->find("datapoolFile", &datapoolFile) &&
                           datapoolFile.kind == configuration::kSettingFilePath;
  if (hasDatapool) {
    const std::string path =
        datapoolFile.value[0] == '/' ? datapoolFile.value : m_options.modelDir + "/" + datapoolFile.value;
    const bool showInput = isInsideFolder(path, m_options.modelDir);
    if (!readModelFile(path, &content, error) ||
        !parseDatapoolFile(path, content, &m_datapoolItems, error, showInput))
      return kExitBadModel;
  }
  // Scenario values are converted once, here, against their items' types.
  if (!checkScenarioValues(scenarioFile, m_datapoolItems, hasDatapool, &m_scenario, error)) return kExitBadModel;
  return kExitOk;
}

int Run::loadPlugins(std::string* error) {
  for (const std::string& name : m_model.plugins) {
    const std::string path = pluginPath(m_options, name);
    std::unique_ptr<PluginLibrary> plugin = PluginLibrary::open(path, error);
    if (!plugin) return kExitPlugin;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(plugin->entryPoint()), &info) != 0) {
      m_pluginBases.emplace_back(info.dli_fbase, name);
      g_loadedPlugins.emplace_back(info.dli_fbase, name);
    }
    const auto range = plugin->extendCatalog(&m_catalog);
    m_entryOwner.emplace_back(range.first, name);
    line() << "load plugin " << lineSafe(name) << ": " << lineSafe(baseName(path)) << ", version "
           << quoteText(plugin->version() != nullptr ? plugin->version() : "")
           << ", " << range.second - range.first << " catalog entries\n";
    for (std::uint32_t i = range.first; i < range.second; ++i)
      line() << "  catalog " << i << ": "
             << (m_catalog.data[i].interfaceName != nullptr ? lineSafe(m_catalog.data[i].interfaceName) : "(no name)")
             << "\n";
    m_plugins.push_back(std::move(plugin));
  }
  return kExitOk;
}

std::string Run::pluginOfFactory(FactoryFunction factory) const {
  for (std::uint32_t i = 0; i < m_catalog.count; ++i) {
    if (m_catalog.data[i].factory != factory) continue;
    std::string owner;
    for (const auto& range : m_entryOwner)
      if (range.first <= i) owner = range.second;
    return owner;
  }
  return "?";
}

int Run::makeServices(std::string* error) {
  m_context = RefCountedPtr<HostFactoryContext>(new HostFactoryContext(&m_catalog));
  if (!m_context.valid()) {
    *error = "out of host memory while creating the host services";
    return kExitRuntime;
  }
  m_services.datapool->setModelFolder(m_options.modelDir);
  if (!m_services.registerWith(*m_context)) {
    *error = "the host services could not be registered";
    return kExitRuntime;
  }

  m_services.log->setSink([this](const LogLine& l) { line() << "log[" << l.level << "] " << quoteText(l.text) << "\n"; });
  m_context->setObserver([this](const char* name, const char* source, InterfaceBase* object, FactoryFunction factory) {
    // Services are looked up constantly; only components are worth a line.
    if (std::strcmp(source, "instance") == 0) return;
    line() << "resolve " << name << ": " << source << (object == nullptr ? ", empty" : "") << "\n";
    if (factory != nullptr) noteMade(object, name);
  });
  setNoMemoryObserver([this](const std::string& report) { line() << "host: " << report << "\n"; });
  auto misuse = [this](const std::string& report) { m_misuse.push_back(report); };
  m_services.datapool->checkMainTask(std::this_thread::get_id(), misuse);
  m_services.resourcer->checkMainTask(std::this_thread::get_id(), misuse);
  m_services.datapool->setCommitObserver([this](const std::vector<datapool::ItemId>& ids) {
    line() << "commit:";
    if (ids.empty()) m_trace << " nothing";
    for (std::size_t i = 0; i < ids.size(); ++i)
      m_trace << (i ? "," : "") << " " << ids[i] << "=" << m_services.datapool->describe(ids[i]);
    m_trace << "\n";
    if (std::find(ids.begin(), ids.end(), 15u) != ids.end()) writeFrame();
    if (++m_commits >= 10) {
      const std::uint64_t live = vrx_testing_liveBlocks();
      if (m_commits == 10) m_blocksAfterTenth = live;
      m_highestAfterTenth = std::max(m_highestAfterTenth, live);
    }
  });
  m_services.datapool->setImageDescriber([this](resourcer::ResourceHandle h) { return m_services.resourcer->describe(h); });
  m_services.eventQueue->setSendObserver(
      [this](const eventsystem::global::Event& e) { line() << "event " << HostEventQueue::describe(e) << "\n"; });
  m_services.eventQueue->setSignalObserver([this] { line() << "signal\n"; });
  return kExitOk;
}

void Run::enterStages() {
  std::vector<std::string> sequence = {model::kInitializedStage, model::kPreparedStage, model::kLoadedStage,
                                       model::kRunningStage};
  const char* providerName = model::StageProvider::catalogName();
  for (FactoryFunction factory : m_context->factoriesFor(providerName)) {
    RefCountedPtr<model::StageProvider> provider;
    {
      PluginCall call("factory", reinterpret_cast<const void*>(factory));
      provider = RefCountedPtr<model::StageProvider>(factory(RefCountedPtr<FactoryContext>(m_context)));
    }
    PluginCall call("stage provider", codeOf(provider.raw()));
    const std::string owner = pluginOfFactory(factory);
    noteMade(provider.raw(), providerName);
    if (!provider.valid()) {
      line() << "stage provider (" << owner << "): not created\n";
      continue;
    }
    const std::string previous = provider->previousStage() ? provider->previousStage() : "";
    const std::string next = provider->nextStage() ? provider->nextStage() : "";
    const std::string name = provider->stageName() ? provider->stageName() : "";
    auto prev = std::find(sequence.begin(), sequence.end(), previous);
    auto nxt = std::find(sequence.begin(), sequence.end(), next);
    if (name.empty() || std::find(sequence.begin(), sequence.end(), name) != sequence.end() ||
        prev == sequence.end() || nxt == sequence.end() || prev >= nxt) {
      line() << "stage provider (" << owner << "): " << quoteText(name) << " between " << quoteText(previous)
             << " and " << quoteText(next) << " ignored\n";
      continue;
    }
    // Before `next`: stages provided for one gap keep the providers' order.
    sequence.insert(nxt, name);
    line() << "stage provider (" << owner << "): " << name << " between " << previous << " and " << next << "\n";
  }
  std::string all;
  for (const std::string& s : sequence) all += (all.empty() ? "" : ", ") + s;
  line() << "stages: " << all << "\n";
  for (const std::string& stage : sequence) {
    if (!m_context->hasFactory(stage.c_str())) {
      line() << "stage enter " << stage << "\n";
      m_stages.emplace_back(stage, RefCountedPtr<InterfaceBase>());
      continue;
    }
    line() << "stage enter " << stage << ": creating its object\n";
    RefCountedPtr<FactoryContext> context(m_context);
    RefCountedPtr<InterfaceBase> object = m_context->resolveInterface(stage.c_str(), context, true);
    if (!object.valid()) line() << "stage " << stage << ": object not created\n";
    m_stages.emplace_back(stage, object);
  }
}

void Run::createRunnables() {
  const auto factories = m_context->factoriesFor(launcher::Runnable::catalogName());
  for (std::size_t i = 0; i < factories.size(); ++i) {
    const std::string label = "runnable #" + std::to_string(i + 1) + " (" + pluginOfFactory(factories[i]) + ")";
    line() << "create " << label << "\n";
    RefCountedPtr<launcher::Runnable> runnable;
    {
      PluginCall call("factory", reinterpret_cast<const void*>(factories[i]));
      runnable = RefCountedPtr<launcher::Runnable>(factories[i](RefCountedPtr<FactoryContext>(m_context)));
    }
    noteMade(runnable.raw(), launcher::Runnable::catalogName());
    if (!runnable.valid()) {
      line() << label << ": not created (its factory returned nothing)\n";
      continue;
    }
    m_runnables.emplace_back(label, runnable);
  }
  for (auto& r : m_runnables) {
    line() << "run " << r.first << "\n";
    PluginCall call("run", codeOf(r.second.raw()));
    r.second->run();
  }
  m_running = true;
}

int Run::play(std::string* error) {
  // Tasks due before a stimulus run first; stimuli of one time are all
  // applied before the tasks they cause run.
  std::uint64_t appliedUpTo = 0;
  for (const Stimulus& s : m_scenario.stimuli) {
    if (s.time != appliedUpTo) m_services.dispatcher->runUntil(s.time);
    appliedUpTo = s.time;
    PluginCall::setTime(s.time);
    if (s.kind == Stimulus::kSet) {
      line() << "scenario set " << s.item;
      for (const Token& t : s.values) m_trace << " " << (t.quoted ? quoteText(t.text) : lineSafe(t.text));
      m_trace << "\n";
      // The file was checked against the datapool file; a refusal here means
      // no plugin loaded that file (a runnable that was not made, say).
      std::string why;
      if (!m_services.datapool->writeExternal(s.item, s.value, &why))
        line() << "scenario set " << s.item << " refused: " << why << "\n";
    } else {
      RefCountedPtr<eventsystem::global::Event> event = m_services.eventQueue->makeEvent(s.group, s.event, s.integers);
      line() << "scenario event\n";
      if (event.valid()) m_services.eventQueue->sendEvent(event, 0);
    }
  }
  m_services.dispatcher->runUntil(m_scenario.duration);
  PluginCall::setTime(m_scenario.duration);
  const std::string loadError = m_services.datapool->loadError();
  if (!loadError.empty()) {
    *error = loadError;
    return kExitRuntime;
  }
  if (!m_frameError.empty()) {
    *error = m_frameError;
    return kExitRuntime;
  }
  return kExitOk;
}

void Run::noteMade(InterfaceBase* object, const std::string& interface) {
  if (object == nullptr) return;
  // The block starts at the most-derived object, whatever base we were given.
  m_made[dynamic_cast<const void*>(object)] = interface;
}

// After everything was released, before the plugins are unloaded: every host
// block a plugin's code allocated must be gone. A block that was a component
// a factory returned is named by its interface.
int Run::checkComponents(std::string* error) {
  struct Visit {
    const Run* run;
    std::map<std::string, std::vector<std::string>> components;  // plugin -> interfaces still alive
    std::map<std::string, std::size_t> blocks;
  } visit{this, {}, {}};
  vrx_testing_forEachTrackedBlock(
      [](void* block, unsigned, const void* caller, void* context) {
        Visit* v = static_cast<Visit*>(context);
        if (block == v->run->m_catalog.data) return;  // the host's catalog, grown by plugin code
        Dl_info info;
        if (dladdr(caller, &info) == 0) return;
        for (const auto& base : v->run->m_pluginBases) {
          if (base.first != info.dli_fbase) continue;
          auto made = v->run->m_made.find(block);
          if (made != v->run->m_made.end()) v->components[base.second].push_back(made->second);
          else ++v->blocks[base.second];
        }
      },
      &visit);
  int code = kExitOk;
  for (const auto& base : m_pluginBases) {
    const auto& alive = visit.components[base.second];
    line() << "plugin " << base.second << ": " << alive.size() << " components and " << visit.blocks[base.second]
           << " other host blocks alive\n";
    if ((!alive.empty() || visit.blocks[base.second] != 0) && code == kExitOk) {
      *error = "plugin " + base.second + " leaks " +
               (alive.empty() ? std::to_string(visit.blocks[base.second]) + " host blocks"
                              : "a component: " + alive.front() + " is still alive at shutdown");
      code = kExitRuntime;
    }
  }
  return code;
}

// The pixels of the image in item 15, as a PNG file named after the frame
// count in item 16. The trace does not mention it: it is the same with or
// without a frames folder.
void Run::writeFrame() {
  if (m_options.framesDir.empty() || !m_frameError.empty()) return;
  RgbImage image;
  if (!m_services.resourcer->pixels(m_services.datapool->imageHandle(15), &image)) return;
  RefCountedPtr<datapool::DatapoolValue> frameItem(m_services.datapool->getItem(datapool::ItemType::kInteger, 16));
  const std::uint32_t frame = frameItem.valid() ? static_cast<std::uint32_t>(frameItem->value()) : m_framesWritten + 1;
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%05u.png", frame);
  if (writePng(m_options.framesDir + name, image, &m_frameError)) ++m_framesWritten;
}

void Run::shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  setNoMemoryObserver(nullptr);
  if (m_running) {
    for (auto it = m_runnables.rbegin(); it != m_runnables.rend(); ++it) {
      line() << "stop " << it->first << "\n";
      PluginCall call("stop", codeOf(it->second.raw()));
      it->second->stop();
    }
  }
  // End every registration that holds a plain pointer into the plugins'
  // components before they go.
  m_services.shutDown([this] {
    // Every handle a plugin or an item took has been given back by now.
    line() << "resourcer: " << m_services.resourcer->entryCount() << " entries left, "
           << m_services.resourcer->unknownReleases() << " releases of unknown handles\n";
  });
  while (!m_runnables.empty()) {
    line() << "release " << m_runnables.back().first << "\n";
    PluginCall call("release", codeOf(m_runnables.back().second.raw()));
    m_runnables.pop_back();
  }
  while (!m_stages.empty()) {
    line() << "stage leave " << m_stages.back().first << "\n";
    PluginCall call("release", codeOf(m_stages.back().second.raw()));
    m_stages.pop_back();
  }
  if (m_context.valid()) {
    const std::size_t n = m_context->clearInstances();
    line() << "release " << n << " registered instances\n";
  }
  std::string leak;
  if (checkComponents(&leak) != kExitOk && m_leak.empty()) m_leak = leak;
  m_context.reset();
  m_services.release();
  while (!m_plugins.empty()) m_plugins.pop_back();
  g_loadedPlugins.clear();
}

// A host block that could not be had, traced where it happened, so that a
// run without it explains itself whatever the code that asked does next.
void Run::onAllocationFailure(unsigned size, const void* caller, void* context) {
  Run* run = static_cast<Run*>(context);
  Dl_info info;
  std::string who = "the host";
  if (caller != nullptr && dladdr(caller, &info) != 0) {
    for (const auto& base : run->m_pluginBases)
      if (base.first == info.dli_fbase) who = "plugin " + base.second;
  }
  run->line() << "host: out of memory: no " << size << "-byte host block for " << who << "\n";
}

int Run::execute(std::string* error) {
  vrx_testing_setFailureObserver(&Run::onAllocationFailure, this);
  m_trace << "model " << baseName(m_options.modelDir) << "\n";
  int code = readModel(error);
  if (code == kExitOk) code = loadPlugins(error);
  if (code == kExitOk) code = makeServices(error);
  if (code != kExitOk) return code;
  enterStages();
  createRunnables();
  code = play(error);
  shutdown();
  m_trace << "end\n";
  if (code == kExitOk && !m_misuse.empty()) {
    *error = m_misuse.front();
    code = kExitRuntime;
  }
  if (code == kExitOk && !m_leak.empty()) {
    *error = m_leak;
    code = kExitRuntime;
  }
  if (m_options.stats) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr,
                 "stats: %llu commits, peak live host blocks %llu, live host blocks after the 10th commit %llu, "
                 "highest after it %llu, peak resident memory %ld kB\n",
                 static_cast<unsigned long long>(m_commits),
                 static_cast<unsigned long long>(vrx_testing_peakLiveBlocks()),
                 static_cast<unsigned long long>(m_blocksAfterTenth),
                 static_cast<unsigned long long>(m_highestAfterTenth), usage.ru_maxrss);
  }
  return code;
}

}  // namespace

std::string describeRunningPluginCall() {
  const PluginCall* call = PluginCall::current();
  if (call == nullptr) return "no plugin call";
  return describeCall(call->phase(), call->code(), call->plugin() != nullptr ? call->plugin() : "");
}

void describeRunningPluginCall(char* out, std::size_t size) {
  if (size == 0) return;
  std::size_t at = 0;
  auto put = [&](const char* text) {
    for (; text != nullptr && *text != '\0' && at + 1 < size; ++text)
      out[at++] = (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7F) ? '?' : *text;
  };
  const PluginCall* call = PluginCall::current();
  if (call == nullptr) {
    put("no plugin call");
    out[at] = '\0';
    return;
  }
  const char* name = "(unknown)";
  Dl_info info;
  if (call->plugin() != nullptr) {
    name = call->plugin();
    for (const char* p = name; *p != '\0'; ++p)
      if (*p == '/') name = p + 1;
  } else if (call->code() != nullptr && dladdr(call->code(), &info) != 0) {
    for (const auto& loaded : g_loadedPlugins)
      if (loaded.first == info.dli_fbase) name = loaded.second.c_str();
  }
  char digits[24];
  std::size_t n = 0;
  std::uint64_t t = PluginCall::time();
  do {
    digits[n++] = static_cast<char>('0' + t % 10);
    t /= 10;
  } while (t != 0 && n < sizeof digits);
  char time[24];
  for (std::size_t i = 0; i < n; ++i) time[i] = digits[n - 1 - i];
  time[n] = '\0';
  put("plugin ");
  put(name);
  put(", in ");
  put(call->phase());
  put(", at t=");
  put(time);
  out[at] = '\0';
}

int runModel(const RunOptions& options, std::ostream& trace, std::string* error) {
  const std::uint64_t blocksBefore = vrx_testing_liveBlocks();
  vrx_testing_resetPeak();
  vrx_testing_trackBlocks(true);
  int code = kExitOk;
  PluginCall::setTime(0);
  clearEscapedCall();
  {
    std::unique_ptr<Run> run(new Run(options, trace));
    try {
      code = run->execute(error);
    } catch (...) {
      // An exception escaped a plugin: what it was in the middle of is
      // unknown, so nothing more of it is called. The run is left as it is
      // (its memory included) and the trace ends with the line that says why.
      EscapedCall call;
      const std::string where =
          escapedCall(&call) ? describeCall(call.phase, call.code, call.plugin) : std::string("the host");
      PluginCall::forgetAll();
      *error = where + ": exception: " + lineSafe(currentExceptionText());
      trace << "t=" << PluginCall::time() << " failed: " << *error << "\n";
      trace.flush();
      run.release();
      vrx_testing_setFailureObserver(nullptr, nullptr);
      g_loadedPlugins.clear();
      vrx_testing_trackBlocks(false);
      return kExitPluginThrew;
    }
  }
  vrx_testing_trackBlocks(false);
  // Everything the run made, in the host and in the plugins, is gone now.
  const std::uint64_t left = vrx_testing_liveBlocks() - blocksBefore;
  if (code == kExitOk) trace << "host blocks left: " << left << "\n";
  if (code == kExitOk && left != 0) {
    *error = std::to_string(left) + " host blocks were not released";
    code = kExitRuntime;
  }
  return code;
}

int checkModel(const RunOptions& options, std::ostream& out, std::string* error) {
  const std::string modelFile = options.modelDir + "/model.cfg";
  std::string content;
  ModelFile model;
  if (isDirectory(options.modelDir) && refuseSpecialFile(modelFile, error)) return kExitBadModel;
  if (!isDirectory(options.modelDir) || !isFile(modelFile)) {
    *error = options.modelDir + ": not a model folder (no model.cfg)";
    return kExitBadModel;
  }
  if (!readModelFile(modelFile, &content, error) || !parseModelFile(modelFile, content, &model, error))
    return kExitBadModel;
  int code = kExitOk;
  std::map<std::string, std::vector<std::string>> owners;  // interface name -> plugins
  std::vector<std::pair<std::string, std::vector<std::string>>> listings;
  for (const std::string& name : model.plugins) {
    const std::string path = pluginPath(options, name);
    out << "plugin " << name << "\n  file: " << baseName(path) << "\n";
    std::vector<std::string> symbols;
    std::string why;
    if (!exportedSymbols(path, &symbols, &why)) {
      out << "  problem: " << why << "\n";
      if (error->empty()) *error = why;
      code = kExitPlugin;
      continue;
    }
    std::string exports;
    for (const std::string& s : symbols) exports += (exports.empty() ? "" : " ") + s;
    out << "  exports: " << exports << "\n";
    std::unique_ptr<PluginLibrary> plugin = PluginLibrary::open(path, &why);
    if (!plugin) {
      out << "  problem: " << why << "\n";
      if (error->empty()) *error = why;
      code = kExitPlugin;
      continue;
    }
    out << "  version: " << quoteText(plugin->version()) << "\n";
    Catalog catalog;
    plugin->extendCatalog(&catalog);
    for (const CatalogEntry& entry : catalog) {
      const std::string interface = entry.interfaceName != nullptr ? lineSafe(entry.interfaceName) : "(no name)";
      out << "  catalog: " << interface << "\n";
      owners[interface].push_back(name);
    }
  }
  for (const auto& o : owners) {
    if (o.second.size() < 2) continue;
    std::string who;
    for (const std::string& p : o.second) who += (who.empty() ? "" : ", ") + p;
    out << "registered more than once: " << o.first << " (" << who << ")\n";
  }
  return code;
}

}  // namespace host
}  // namespace vrx
