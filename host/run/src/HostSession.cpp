/*
 * Runs the life of plugin components within a host: it creates the services and the factory
 * context, builds the stage objects and runnables from the plugins' factories, runs them and takes
 * everything down again. make() must succeed first, since the other steps use the context it
 * creates. An observer on that context feeds two records as lookups happen: the names that came
 * back empty, which explain a component that was not created, and the ledger of objects made,
 * which names what is still alive at the end. Shutdown goes backwards through what was built and
 * reads the ledger last, before the context and the services go.
 */
#include "vrx/host/HostSession.h"

#include <algorithm>
#include <cstring>

#include "vrx/host/SafeText.h"
#include "vrx/host/PluginCall.h"
#include "vrx/model/Stage.h"

namespace vrx {
namespace host {

bool HostSession::make(std::string* error, const std::function<void(HostServices&)>& beforeRegistering) {
  if (!m_services.make(error)) return false;
  // Created after the services and let go before them in shutDown(); if it fails, the services are
  // released here, because shutDown() does nothing until m_made is set.
  m_context = RefCountedPtr<HostFactoryContext>(new HostFactoryContext(&m_plugins.catalog()));
  if (!m_context.valid()) {
    m_services.release();
    *error = "out of host memory while creating the host services";
    return false;
  }
  // The caller's chance to change the services: they exist by now, but the context has not been
  // given them yet.
  if (beforeRegistering) beforeRegistering(m_services);
  if (!m_services.registerWith(*m_context)) {
    *error = "the host services could not be registered";
    return false;
  }
  // The lambda keeps a plain `this`, so the session must stay at its address for as long as the
  // context can report a lookup.
  m_context->setObserver([this](const char* name, const char* source, InterfaceBase* object, FactoryFunction factory) {
    // Services are looked up constantly; only components are worth a line.
    if (std::strcmp(source, "instance") == 0) return;
    // Gathers across nested lookups until the next creation clears the list, so a failure can name
    // the dependencies that were missing.
    if (object == nullptr) m_unresolved.push_back(name);
    line("resolve").field("name", name).field("source", source)
        << "resolve " << name << ": " << source << (object == nullptr ? ", empty" : "");
    if (factory != nullptr) m_ledger.noteMade(object, name);
  });
  m_made = true;
  return true;
}

// Clearing first ties the unresolved names to this one factory; a caller that wants them in its
// message must read them before the next call.
RefCountedPtr<InterfaceBase> HostSession::callFactory(FactoryFunction factory) {
  m_unresolved.clear();
  PluginCall call("factory", reinterpret_cast<const void*>(factory));
  return factory(RefCountedPtr<FactoryContext>(m_context));
}

// With A and B unresolved, the text for "runnable #1 (p)" is "runnable #1 (p): not created;
// unresolved: A, B".
std::string HostSession::notCreatedText(const std::string& what) const {
  std::string unresolved;
  for (const std::string& name : m_unresolved) unresolved += (unresolved.empty() ? "" : ", ") + name;
  return what + ": not created" +
         (unresolved.empty() ? " (its factory returned nothing)" : "; unresolved: " + unresolved);
}

// Each failure is logged, but only the first is kept in m_notCreated, and none when missing
// components are allowed.
void HostSession::noteNotCreated(const std::string& what) {
  const std::string text = notCreatedText(what);
  line("not-created") << text;
  if (m_notCreated.empty() && !m_allowMissing) m_notCreated = text;
}

// Works in two passes: the providers first extend the built-in sequence, then each stage of the
// finished sequence is entered in order. A provider may therefore name a stage that an earlier
// provider added, but not one that comes from a later provider.
void HostSession::enterStages() {
  std::vector<std::string> sequence = {model::kInitializedStage, model::kPreparedStage, model::kLoadedStage,
                                       model::kRunningStage};
  for (FactoryFunction factory : m_context->factoriesFor(model::StageProvider::catalogName())) {
    const std::string owner = m_plugins.pluginOfFactory(factory);
    RefCountedPtr<model::StageProvider> provider(callFactory(factory));
    m_ledger.noteMade(provider.raw(), model::StageProvider::catalogName());
    if (!provider.valid()) {
      noteNotCreated("stage provider (" + owner + ")");
      continue;
    }
    // Stays in scope for the rest of this pass of the loop, so it covers the provider's name calls
    // below.
    PluginCall call("stage provider", codeOf(provider.raw()));
    // A null name becomes an empty string, as a std::string must not be built from a null pointer.
    const std::string previous = provider->previousStage() ? provider->previousStage() : "";
    const std::string next = provider->nextStage() ? provider->nextStage() : "";
    const std::string name = provider->stageName() ? provider->stageName() : "";
    // Looked up afresh for each provider, because inserting into the vector invalidates its
    // iterators.
    auto prev = std::find(sequence.begin(), sequence.end(), previous);
    auto nxt = std::find(sequence.begin(), sequence.end(), next);
    // Refuses an empty or duplicate name, an unknown neighbour and a reversed pair: previous =
    // loaded (index 2) with next = prepared (index 1) fails prev < nxt. The neighbours need not be
    // adjacent; the new stage goes directly before `next`.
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
      // A stage without a factory is still recorded, with an empty object, so that m_stages holds
      // the whole sequence and shutDown() logs leaving it too.
      m_stages.emplace_back(stage, RefCountedPtr<InterfaceBase>());
      continue;
    }
    line("stage-enter") << "stage enter " << lineSafe(stage) << ": creating its object";
    // This creation goes through resolveInterface() and not callFactory(), so the list has to be
    // cleared here.
    m_unresolved.clear();
    RefCountedPtr<InterfaceBase> object =
        m_context->resolveInterface(stage.c_str(), RefCountedPtr<FactoryContext>(m_context), true);
    if (!object.valid()) {
      // The stage's own name is not what was missing.
      m_unresolved.erase(std::remove(m_unresolved.begin(), m_unresolved.end(), stage), m_unresolved.end());
      noteNotCreated("stage " + lineSafe(stage) + " object");
    }
    // Added even when the object could not be created, unlike a runnable, which is left out of its
    // list.
    m_stages.emplace_back(stage, object);
  }
}

void HostSession::createRunnables() {
  const auto factories = m_context->factoriesFor(launcher::Runnable::catalogName());
  for (std::size_t i = 0; i < factories.size(); ++i) {
    // The number counts factories, not successes: if the second of three returns nothing, the list
    // holds #1 and #3.
    const std::string label =
        "runnable #" + std::to_string(i + 1) + " (" + lineSafe(m_plugins.pluginOfFactory(factories[i])) + ")";
    line("create") << "create " << label;
    RefCountedPtr<launcher::Runnable> runnable(callFactory(factories[i]));
    m_ledger.noteMade(runnable.raw(), launcher::Runnable::catalogName());
    if (!runnable.valid()) {
      noteNotCreated(label);
      continue;
    }
    m_runnables.emplace_back(label, runnable);
  }
}

// Takes a runnable made elsewhere and does not call run() on it; setting m_running makes
// shutDown() stop it like the others.
void HostSession::adoptRunnable(const std::string& label, const RefCountedPtr<launcher::Runnable>& runnable) {
  m_runnables.emplace_back(label, runnable);
  m_running = true;
}

void HostSession::runRunnables() {
  for (auto& r : m_runnables) {
    line("run") << "run " << r.first;
    PluginCall call("run", codeOf(r.second.raw()));
    r.second->run();
  }
  m_running = true;
}

// Does its work once, and only after a successful make(). Runnables are stopped before the
// services shut down, and the references to them, to the stage objects and to the registered
// instances are dropped after that.
void HostSession::shutDown() {
  if (m_shutDown || !m_made) return;
  m_shutDown = true;
  if (m_running) {
    // Last started, first stopped; without m_running no stop() is called, though the runnables are
    // still released below.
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
    // Declared before pop_back() so that it is in scope while the reference is dropped, which may
    // run the plugin's destructor; the code address is taken while the object is still held.
    PluginCall call("release", codeOf(m_runnables.back().second.raw()));
    m_runnables.pop_back();
  }
  while (!m_stages.empty()) {
    line("stage-leave") << "stage leave " << lineSafe(m_stages.back().first);
    PluginCall call("release", codeOf(m_stages.back().second.raw()));
    m_stages.pop_back();
  }
  const std::size_t n = m_context->clearInstances();
  line("release-instances") << "release " << n << " registered instances";
  // Has to follow the three releases above, or objects the session itself still holds would be
  // reported as leaks.
  checkLedger();
  m_context.reset();
  m_services.release();
}

// After everything was released, before the plugins are unloaded: every host
// block a plugin's code allocated must be gone.
void HostSession::checkLedger() {
  // There is one report for each loaded plugin, so a plugin that left nothing behind gets its line
  // too, with zero counts.
  for (const ComponentLedger::PluginReport& r : m_ledger.alive(m_plugins)) {
    line("alive").field("plugin", r.plugin)
        << "plugin " << lineSafe(r.plugin) << ": " << r.components.size() << " components and " << r.blocks.size()
        << " other host blocks alive";
    for (const std::string& block : r.blocks) line("leaked-block").field("plugin", r.plugin) << "  leaked: " << block;
    // All plugins are logged, but m_leak keeps the first one with something alive. Past this check
    // at least one of the two lists has an entry, which makes the front() calls below valid.
    if ((r.components.empty() && r.blocks.empty()) || !m_leak.empty()) continue;
    // A live component takes precedence over plain blocks: with one component and three blocks
    // only the component is named, with three blocks alone the text gives "3 host blocks" and
    // describes the first.
    m_leak = "plugin " + lineSafe(r.plugin) + " leaks " +
             (r.components.empty() ? std::to_string(r.blocks.size()) + " host blocks, the first a " + r.blocks.front()
                                   : "a component: " + r.components.front() + " is still alive at shutdown");
  }
}

}  // namespace host
}  // namespace vrx
