#include "vrx/host/ModelRun.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vrx/core/Testing.h"
#include "vrx/host/ComponentLedger.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/FrameWriter.h"
#include "vrx/host/HostFactoryContext.h"
#include "vrx/host/HostServices.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/NoMemory.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/PluginSet.h"
#include "vrx/host/PngFile.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/model/Stage.h"

namespace vrx {
namespace host {

namespace {

// Commit figures for soak runs (--stats).
struct RunStats {
  std::uint64_t commits = 0, blocksAfterTenth = 0, highestAfterTenth = 0;
  void noteCommit() {
    if (++commits < 10) return;
    const std::uint64_t live = vrx_testing_liveBlocks();
    if (commits == 10) blocksAfterTenth = live;
    highestAfterTenth = std::max(highestAfterTenth, live);
  }
  void print() const {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr,
                 "stats: %llu commits, peak live host blocks %llu, live host blocks after the 10th commit %llu, "
                 "highest after it %llu, peak resident memory %ld kB\n",
                 static_cast<unsigned long long>(commits), static_cast<unsigned long long>(vrx_testing_peakLiveBlocks()),
                 static_cast<unsigned long long>(blocksAfterTenth), static_cast<unsigned long long>(highestAfterTenth),
                 usage.ru_maxrss);
  }
};

// One run of a model folder. The steps, in order: read the folder, load the
// plugins, make and wire the services, enter the stages, create and run the
// runnables, play the scenario, shut down. Everything is released in reverse
// order by shutDown (also from the destructor).
class Run {
 public:
  Run(const RunOptions& options, std::ostream& out, LiveSession* live)
      : m_options(options), m_trace(out, options.format), m_live(live) {
    m_trace.setClock([this] { return m_services.dispatcher.valid() ? m_services.dispatcher->now() : 0; });
    if (m_live != nullptr)
      m_trace.setObserver([this](const std::string& text, const std::string& json) { m_live->traced(text, json); });
  }
  ~Run() {
    shutDown();
    vrx_testing_setFailureObserver(nullptr, nullptr);
  }

  int execute(std::string* error);

 private:
  TraceLine line(const char* kind) { return TraceLine(m_trace, kind); }
  static void onAllocationFailure(unsigned size, const void* caller, void* context);
  int loadPlugins(std::string* error);
  int makeServices(std::string* error);
  void observeServices();
  void enterStages();
  void createRunnables();
  // A component that was not made: the line that says so, and a failure
  // unless --allow-missing.
  void notCreated(const std::string& what);
  RefCountedPtr<InterfaceBase> callFactory(FactoryFunction factory);
  // Applies one stimulus; tasks due before its time run first.
  void apply(const Stimulus& s);
  int play(std::string* error);
  int playLive(std::string* error);
  int endOfPlay(std::string* error);
  void showImages(const std::vector<datapool::ItemId>& ids);
  void shutDown();
  int checkComponents(std::string* error);

  RunOptions m_options;
  Trace m_trace;
  ModelFolder m_folder;
  PluginSet m_plugins;
  RefCountedPtr<HostFactoryContext> m_context;
  HostServices m_services;
  ComponentLedger m_ledger;
  FrameWriter m_frames;
  RunStats m_stats;
  LiveSession* m_live;
  std::uint64_t m_appliedUpTo = 0;  // time of the last stimulus applied
  std::set<datapool::ItemId> m_touched;  // live: items committed or set since the last step

  std::vector<std::pair<std::string, RefCountedPtr<InterfaceBase>>> m_stages;  // entered, in order
  std::vector<std::pair<std::string, RefCountedPtr<launcher::Runnable>>> m_runnables;
  std::vector<std::string> m_unresolved;  // names resolved empty during the running factory call
  std::mutex m_misuseMutex;
  std::vector<std::string> m_misuse;  // calls off the main task, under m_misuseMutex
  std::string m_notCreated;  // the first component not made
  std::string m_leak;
  bool m_running = false;
  bool m_shutDown = false;
};

int Run::loadPlugins(std::string* error) {
  for (const std::string& name : m_folder.model.plugins) {
    std::string path;
    if (!findPlugin(name, m_options.modelDir, m_options.pluginPath, &path, error) ||
        !m_plugins.load(name, path, error))
      return kExitPlugin;
    const PluginSet::Loaded& plugin = m_plugins.plugins().back();
    const char* version = plugin.library->version();
    line("load") << "load plugin " << lineSafe(name) << ": " << lineSafe(fileName(path)) << ", version "
                 << quoteText(version != nullptr ? version : "") << ", " << plugin.endEntry - plugin.firstEntry
                 << " catalog entries";
    const Catalog& catalog = m_plugins.catalog();
    for (std::uint32_t i = plugin.firstEntry; i < plugin.endEntry; ++i) {
      const char* interface = catalog.data[i].interfaceName;
      line("catalog").field("plugin", name).field("index", i)
          << "  catalog " << i << ": " << (interface != nullptr ? lineSafe(interface) : "(no name)");
    }
  }
  return kExitOk;
}

int Run::makeServices(std::string* error) {
  m_context = RefCountedPtr<HostFactoryContext>(new HostFactoryContext(&m_plugins.catalog()));
  if (!m_context.valid()) {
    *error = "out of host memory while creating the host services";
    return kExitRuntime;
  }
  for (const auto& setting : m_folder.settings)
    m_services.settings->set(setting.first, setting.second.kind, setting.second.value);
  m_services.settings->set(configuration::kModelFolderSetting, configuration::kSettingText, m_folder.absoluteDir);
  m_services.datapool->setModelFolder(m_options.modelDir);
  if (!m_services.registerWith(*m_context)) {
    *error = "the host services could not be registered";
    return kExitRuntime;
  }
  observeServices();
  return kExitOk;
}

// What the services report becomes trace lines; calls off the main task are
// collected and fail the run.
void Run::observeServices() {
  m_services.log->setSink([this](const LogLine& l) {
    line("log").field("level", l.level).field("message", l.text) << "log[" << l.level << "] " << quoteText(l.text);
  });
  m_context->setObserver([this](const char* name, const char* source, InterfaceBase* object, FactoryFunction factory) {
    // Services are looked up constantly; only components are worth a line.
    if (std::strcmp(source, "instance") == 0) return;
    if (object == nullptr) m_unresolved.push_back(name);
    line("resolve").field("name", name).field("source", source)
        << "resolve " << name << ": " << source << (object == nullptr ? ", empty" : "");
    if (factory != nullptr) m_ledger.noteMade(object, name);
  });
  setNoMemoryObserver([this](const std::string& report) {
    line(report.compare(0, 6, "limit:") == 0 ? "limit" : "out-of-memory") << "host: " << report;
  });
  // Reported from whatever thread made the call.
  auto misuse = [this](const std::string& report) {
    std::lock_guard<std::mutex> lock(m_misuseMutex);
    m_misuse.push_back(report);
  };
  m_services.datapool->checkMainTask(std::this_thread::get_id(), misuse);
  m_services.resourcer->checkMainTask(std::this_thread::get_id(), misuse);
  m_services.datapool->setCommitObserver([this](const std::vector<datapool::ItemId>& ids) {
    const bool json = m_trace.wantsFields();
    nlohmann::json items = json ? nlohmann::json::object() : nlohmann::json();
    TraceLine commit(m_trace, "commit");
    commit << "commit:";
    if (ids.empty()) commit << " nothing";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string value = m_services.datapool->describe(ids[i]);
      commit << (i ? "," : "") << " " << ids[i] << "=" << value;
      if (json) items[std::to_string(ids[i])] = value;
    }
    if (json) commit.field("items", std::move(items));
    m_frames.written(ids, m_services);
    if (m_live != nullptr) {
      showImages(ids);
      m_touched.insert(ids.begin(), ids.end());
    }
    m_stats.noteCommit();
  });
  m_services.datapool->setImageDescriber([this](resourcer::ResourceHandle h) { return m_services.resourcer->describe(h); });
  m_services.eventQueue->setSendObserver([this](const eventsystem::global::Event& e) {
    auto& event = const_cast<eventsystem::global::Event&>(e);
    line("event").field("group", event.group()).field("event", event.event())
        << "event " << HostEventQueue::describe(e);
  });
  m_services.eventQueue->setSignalObserver([this] { line("signal") << "signal"; });
}

RefCountedPtr<InterfaceBase> Run::callFactory(FactoryFunction factory) {
  m_unresolved.clear();
  PluginCall call("factory", reinterpret_cast<const void*>(factory));
  return factory(RefCountedPtr<FactoryContext>(m_context));
}

void Run::notCreated(const std::string& what) {
  std::string unresolved;
  for (const std::string& name : m_unresolved) unresolved += (unresolved.empty() ? "" : ", ") + name;
  const std::string text =
      what + ": not created" + (unresolved.empty() ? " (its factory returned nothing)" : "; unresolved: " + unresolved);
  line("not-created") << text;
  if (m_notCreated.empty() && !m_options.allowMissing) m_notCreated = text;
}

void Run::enterStages() {
  std::vector<std::string> sequence = {model::kInitializedStage, model::kPreparedStage, model::kLoadedStage,
                                       model::kRunningStage};
  for (FactoryFunction factory : m_context->factoriesFor(model::StageProvider::catalogName())) {
    const std::string owner = m_plugins.pluginOfFactory(factory);
    RefCountedPtr<model::StageProvider> provider(callFactory(factory));
    m_ledger.noteMade(provider.raw(), model::StageProvider::catalogName());
    if (!provider.valid()) {
      notCreated("stage provider (" + owner + ")");
      continue;
    }
    PluginCall call("stage provider", codeOf(provider.raw()));
    const std::string previous = provider->previousStage() ? provider->previousStage() : "";
    const std::string next = provider->nextStage() ? provider->nextStage() : "";
    const std::string name = provider->stageName() ? provider->stageName() : "";
    auto prev = std::find(sequence.begin(), sequence.end(), previous);
    auto nxt = std::find(sequence.begin(), sequence.end(), next);
    if (name.empty() || std::find(sequence.begin(), sequence.end(), name) != sequence.end() ||
        prev == sequence.end() || nxt == sequence.end() || prev >= nxt) {
      line("stage-provider") << "stage provider (" << owner << "): " << quoteText(name) << " between "
                             << quoteText(previous) << " and " << quoteText(next) << " ignored";
      continue;
    }
    // Before `next`: stages provided for one gap keep the providers' order.
    sequence.insert(nxt, name);
    line("stage-provider") << "stage provider (" << owner << "): " << lineSafe(name) << " between "
                           << lineSafe(previous) << " and " << lineSafe(next);
  }
  std::string all;
  for (const std::string& s : sequence) all += (all.empty() ? "" : ", ") + lineSafe(s);
  line("stages") << "stages: " << all;
  for (const std::string& stage : sequence) {
    if (!m_context->hasFactory(stage.c_str())) {
      line("stage-enter") << "stage enter " << lineSafe(stage);
      m_stages.emplace_back(stage, RefCountedPtr<InterfaceBase>());
      continue;
    }
    line("stage-enter") << "stage enter " << lineSafe(stage) << ": creating its object";
    m_unresolved.clear();
    RefCountedPtr<InterfaceBase> object =
        m_context->resolveInterface(stage.c_str(), RefCountedPtr<FactoryContext>(m_context), true);
    if (!object.valid()) {
      // The stage's own name is not what was missing.
      m_unresolved.erase(std::remove(m_unresolved.begin(), m_unresolved.end(), stage), m_unresolved.end());
      notCreated("stage " + lineSafe(stage) + " object");
    }
    m_stages.emplace_back(stage, object);
  }
}

void Run::createRunnables() {
  const auto factories = m_context->factoriesFor(launcher::Runnable::catalogName());
  for (std::size_t i = 0; i < factories.size(); ++i) {
    const std::string label =
        "runnable #" + std::to_string(i + 1) + " (" + lineSafe(m_plugins.pluginOfFactory(factories[i])) + ")";
    line("create") << "create " << label;
    RefCountedPtr<launcher::Runnable> runnable(callFactory(factories[i]));
    m_ledger.noteMade(runnable.raw(), launcher::Runnable::catalogName());
    if (!runnable.valid()) {
      notCreated(label);
      continue;
    }
    m_runnables.emplace_back(label, runnable);
  }
  for (auto& r : m_runnables) {
    line("run") << "run " << r.first;
    PluginCall call("run", codeOf(r.second.raw()));
    r.second->run();
  }
  m_running = true;
}

void Run::apply(const Stimulus& s) {
  // Tasks due before a stimulus run first; stimuli of one time are all
  // applied before the tasks they cause run.
  if (s.time != m_appliedUpTo) m_services.dispatcher->runUntil(s.time);
  m_appliedUpTo = s.time;
  PluginCall::setTime(s.time);
  if (s.kind == Stimulus::kSet) {
    {
      TraceLine set = line("scenario-set");
      set.field("item", s.item);
      set << "scenario set " << s.item;
      for (const Token& t : s.values) set << " " << (t.quoted ? quoteText(t.text) : lineSafe(t.text));
    }
    // The file was checked against the datapool file; a refusal here means
    // no plugin loaded that file (a runnable that was not made, say).
    std::string why;
    if (m_live != nullptr) m_touched.insert(s.item);
    if (!m_services.datapool->writeExternal(s.item, s.value, &why))
      line("scenario-refused").field("item", s.item) << "scenario set " << s.item << " refused: " << why;
  } else {
    RefCountedPtr<eventsystem::global::Event> event = m_services.eventQueue->makeEvent(s.group, s.event, s.integers);
    line("scenario-event") << "scenario event";
    if (event.valid()) m_services.eventQueue->sendEvent(event, 0);
  }
}

int Run::play(std::string* error) {
  for (const Stimulus& s : m_folder.scenario.stimuli) apply(s);
  m_services.dispatcher->runUntil(m_folder.scenario.duration);
  PluginCall::setTime(m_folder.scenario.duration);
  return endOfPlay(error);
}

int Run::endOfPlay(std::string* error) {
  const std::string loadError = m_services.datapool->loadError();
  if (!loadError.empty()) {
    *error = loadError;
    return kExitRuntime;
  }
  if (!m_frames.error().empty()) {
    *error = m_frames.error();
    return kExitRuntime;
  }
  return kExitOk;
}

void Run::showImages(const std::vector<datapool::ItemId>& ids) {
  for (datapool::ItemId id : ids) {
    const resourcer::ResourceHandle handle = m_services.datapool->imageHandle(id);
    RgbImage image;
    std::string png, why;
    if (handle == 0 || !m_services.resourcer->pixels(handle, &image) || !encodePng(image, &png, &why)) continue;
    m_live->image(id, image.width, image.height, std::move(png));
  }
}

// The scenario's stimuli and the session's, merged in time order (the
// scenario's first among those of one time), each applied by the batch rule;
// every one applied is kept for the scenario that replays the session.
int Run::playLive(std::string* error) {
  LiveSession::Model model;
  model.items = m_folder.datapoolItems;
  model.hasDatapool = m_folder.hasDatapool;
  std::sort(model.items.begin(), model.items.end(),
            [](const ItemDefinition& a, const ItemDefinition& b) { return a.id < b.id; });
  for (const ItemDefinition& item : model.items) model.values.push_back(m_services.datapool->describe(item.id));
  for (const auto& stage : m_stages) model.stages.push_back(stage.first);
  for (const auto& stage : m_stages) {
    if (stage.second.valid())
      model.components.emplace_back("stage " + lineSafe(stage.first) + " object",
                                    m_plugins.pluginOfCode(codeOf(stage.second.raw())));
  }
  for (const auto& r : m_runnables)
    model.components.emplace_back(r.first, m_plugins.pluginOfCode(codeOf(r.second.raw())));
  m_live->started(model);

  const std::vector<Stimulus>& own = m_folder.scenario.stimuli;
  std::size_t next = 0;
  std::string scenario;
  VirtualDispatcher& dispatcher = *m_services.dispatcher;
  for (;;) {
    std::uint64_t due = UINT64_MAX, until = 0;
    dispatcher.nextDue(&due);
    if (next < own.size() && own[next].time < due) due = own[next].time;
    std::vector<Stimulus> page;
    const std::uint64_t now = dispatcher.now();
    if (!m_live->advance(now, due, &until, &page)) break;
    if (until < now) until = now;
    std::stable_sort(page.begin(), page.end(), [](const Stimulus& a, const Stimulus& b) { return a.time < b.time; });
    std::size_t p = 0;
    for (;;) {
      const bool ownFirst = next < own.size() && own[next].time <= until &&
                            (p == page.size() || own[next].time <= page[p].time);
      const Stimulus* s = ownFirst ? &own[next++] : (p < page.size() && page[p].time <= until ? &page[p++] : nullptr);
      if (s == nullptr) break;
      if (s->time <= now && s->time != m_appliedUpTo) continue;  // in the past: the session broke its promise
      apply(*s);
      scenario += scenarioLine(*s) + "\n";
    }
    dispatcher.runUntil(until);
    PluginCall::setTime(until);
    if (!m_touched.empty()) {
      std::vector<std::pair<std::uint32_t, std::string>> changed;
      for (datapool::ItemId id : m_touched) changed.emplace_back(id, m_services.datapool->describe(id));
      m_touched.clear();
      m_live->values(changed);
    }
  }
  m_live->finished(scenario + "duration " + std::to_string(dispatcher.now()) + "\n");
  return endOfPlay(error);
}

void Run::shutDown() {
  if (m_shutDown) return;
  m_shutDown = true;
  setNoMemoryObserver(nullptr);
  if (m_running) {
    for (auto it = m_runnables.rbegin(); it != m_runnables.rend(); ++it) {
      line("stop") << "stop " << it->first;
      PluginCall call("stop", codeOf(it->second.raw()));
      it->second->stop();
    }
  }
  // End every registration that holds a plain pointer into the plugins'
  // components before they go.
  m_services.shutDown([this] {
    // Every handle a plugin or an item took has been given back by now.
    line("resourcer") << "resourcer: " << m_services.resourcer->entryCount() << " entries left, "
                      << m_services.resourcer->unknownReleases() << " releases of unknown handles";
  });
  while (!m_runnables.empty()) {
    line("release") << "release " << m_runnables.back().first;
    PluginCall call("release", codeOf(m_runnables.back().second.raw()));
    m_runnables.pop_back();
  }
  while (!m_stages.empty()) {
    line("stage-leave") << "stage leave " << lineSafe(m_stages.back().first);
    PluginCall call("release", codeOf(m_stages.back().second.raw()));
    m_stages.pop_back();
  }
  if (m_context.valid()) {
    const std::size_t n = m_context->clearInstances();
    line("release-instances") << "release " << n << " registered instances";
  }
  std::string leak;
  if (checkComponents(&leak) != kExitOk && m_leak.empty()) m_leak = leak;
  m_context.reset();
  m_services.release();
  m_plugins.unloadAll();
}

// After everything was released, before the plugins are unloaded: every host
// block a plugin's code allocated must be gone.
int Run::checkComponents(std::string* error) {
  int code = kExitOk;
  for (const ComponentLedger::PluginReport& r : m_ledger.alive(m_plugins)) {
    line("alive").field("plugin", r.plugin)
        << "plugin " << lineSafe(r.plugin) << ": " << r.components.size() << " components and " << r.blocks.size()
        << " other host blocks alive";
    for (const std::string& block : r.blocks) line("leaked-block").field("plugin", r.plugin) << "  leaked: " << block;
    if ((r.components.empty() && r.blocks.empty()) || code != kExitOk) continue;
    *error = "plugin " + lineSafe(r.plugin) + " leaks " +
             (r.components.empty() ? std::to_string(r.blocks.size()) + " host blocks, the first a " + r.blocks.front()
                                   : "a component: " + r.components.front() + " is still alive at shutdown");
    code = kExitRuntime;
  }
  return code;
}

// A host block that could not be had, traced where it happened, so that a
// run without it explains itself whatever the code that asked does next.
void Run::onAllocationFailure(unsigned size, const void* caller, void* context) {
  Run* run = static_cast<Run*>(context);
  const std::string plugin = run->m_plugins.pluginOfCode(caller);
  run->line("out-of-memory") << "host: out of memory: no " << size << "-byte host block for "
                             << (plugin.empty() ? std::string("the host") : "plugin " + lineSafe(plugin));
}

int Run::execute(std::string* error) {
  vrx_testing_setFailureObserver(&Run::onAllocationFailure, this);
  TraceLine(m_trace, "model", false).field("model", fileName(m_options.modelDir))
      << "model " << lineSafe(fileName(m_options.modelDir));
  if (!readModelFolder(m_options.modelDir, &m_folder, error)) return kExitBadModel;
  if (!m_options.framesDir.empty() && !m_frames.open(m_options.framesDir, error)) return kExitUsage;
  if (!m_services.make(error)) return kExitRuntime;
  int code = loadPlugins(error);
  if (code == kExitOk) code = makeServices(error);
  if (code != kExitOk) return code;
  enterStages();
  createRunnables();
  code = m_live != nullptr ? playLive(error) : play(error);
  shutDown();
  TraceLine(m_trace, "end", false) << "end";
  std::string misuse;
  {
    std::lock_guard<std::mutex> lock(m_misuseMutex);
    if (!m_misuse.empty()) misuse = m_misuse.front();
  }
  const std::string* failure = nullptr;
  if (code == kExitOk && !misuse.empty()) failure = &misuse;
  if (code == kExitOk && failure == nullptr && !m_leak.empty()) failure = &m_leak;
  if (failure != nullptr) {
    *error = *failure;
    code = kExitRuntime;
  }
  if (code == kExitOk && !m_notCreated.empty()) {
    *error = m_notCreated;
    code = kExitNotCreated;
  }
  if (m_options.stats) m_stats.print();
  return code;
}

}  // namespace

namespace {

int runWith(const RunOptions& options, std::ostream& out, LiveSession* live, std::string* error) {
  const std::uint64_t blocksBefore = vrx_testing_liveBlocks();
  vrx_testing_resetPeak();
  vrx_testing_trackBlocks(true);
  int code = kExitOk;
  PluginCall::setTime(0);
  clearEscapedCall();
  {
    std::unique_ptr<Run> run(new Run(options, out, live));
    try {
      code = run->execute(error);
    } catch (...) {
      // An exception escaped a plugin: what it was in the middle of is
      // unknown, so nothing more of it is called. The run is left as it is
      // (its memory included) and the trace ends with the line that says why.
      EscapedCall call;
      const std::string where =
          escapedCall(&call) ? describePluginCall(call.phase, call.code, call.plugin) : std::string("the host");
      PluginCall::forgetAll();
      *error = where + ": exception: " + lineSafe(currentExceptionText());
      {
        Trace trace(out, options.format);
        trace.setClock([] { return PluginCall::time(); });
        TraceLine(trace, "failed").field("error", *error) << "failed: " << *error;
      }
      run.release();
      vrx_testing_setFailureObserver(nullptr, nullptr);
      vrx_testing_trackBlocks(false);
      return kExitPluginThrew;
    }
  }
  vrx_testing_trackBlocks(false);
  // Everything the run made, in the host and in the plugins, is gone now.
  const std::uint64_t left = vrx_testing_liveBlocks() - blocksBefore;
  if (code == kExitOk || code == kExitNotCreated) {
    Trace trace(out, options.format);
    if (live != nullptr)
      trace.setObserver([live](const std::string& text, const std::string& json) { live->traced(text, json); });
    TraceLine(trace, "blocks-left", false).field("blocks", left) << "host blocks left: " << left;
  }
  if ((code == kExitOk || code == kExitNotCreated) && left != 0) {
    *error = std::to_string(left) + " host blocks were not released";
    code = kExitRuntime;
  }
  return code;
}

}  // namespace

int runModel(const RunOptions& options, std::ostream& out, std::string* error) {
  return runWith(options, out, nullptr, error);
}

int runModelLive(const RunOptions& options, LiveSession& session, std::ostream& out, std::string* error) {
  return runWith(options, out, &session, error);
}

}  // namespace host
}  // namespace vrx
