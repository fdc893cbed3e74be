// One host session: the six services and the factory context over a plugin
// set's catalog, the stages and the runnables the plugins make, and the one
// order in which they all go again. Every way of hosting plugins builds on
// it: the runner's batch and live runs, the plugin author's fixture and the
// tests. What a session plays (a scenario, a page's stimuli, a test's calls)
// is its owner's.
//
// Lifecycle, in order:
//   make            services made, the owner's hook, registered with the context
//   enterStages     stage providers asked, the stage sequence entered, stage objects made
//   createRunnables every runnable factory called (or adoptRunnable, one by one)
//   runRunnables    run, in creation order
//   shutDown        (also from the destructor) the one shutdown order:
//                   1. stop the runnables, last first;
//                   2. end every registration into the components
//                      (HostServices::shutDown), saying what the resourcer holds;
//                   3. release the runnables, then the stages, last first;
//                   4. drop the instances registered with the context;
//                   5. the ledger: a plugin block still alive is a leak;
//                   6. let go of the context and the services.
// The plugin set is not the session's: it outlives the session and its owner
// unloads it afterwards. A session only reads the set, so a parent process
// can load the plugins and a child make and run the session.
//
// Every step is a trace line ("create runnable #1 (relay)", "stop ...",
// "stage enter ..."); a Trace over a null stream writes none. Resolutions go
// to the trace too, and the components made to the ledger.
//
// Threads: the main task only.
#ifndef VRX_HOST_HOSTSESSION_H
#define VRX_HOST_HOSTSESSION_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vrx/host/ComponentLedger.h"
#include "vrx/host/HostFactoryContext.h"
#include "vrx/host/HostServices.h"
#include "vrx/host/PluginSet.h"
#include "vrx/host/Trace.h"
#include "vrx/launcher/Runnable.h"

namespace vrx {
namespace host {

class HostSession {
 public:
  using Stage = std::pair<std::string, RefCountedPtr<InterfaceBase>>;      // name, object (may be empty)
  using Labelled = std::pair<std::string, RefCountedPtr<launcher::Runnable>>;  // "runnable #1 (relay)"

  HostSession(const PluginSet& plugins, Trace& trace) : m_plugins(plugins), m_trace(trace) {}
  ~HostSession() { shutDown(); }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Makes the services and the context; `beforeRegistering` may replace or
  // set up services before they are registered. False with `error` set when
  // host memory ran out.
  bool make(std::string* error, const std::function<void(HostServices&)>& beforeRegistering = {});
  HostServices& services() { return m_services; }
  HostFactoryContext& context() { return *m_context; }
  const PluginSet& plugins() const { return m_plugins; }

  void enterStages();
  void createRunnables();
  // A runnable the owner made and ran itself: stopped and released with the
  // session's own.
  void adoptRunnable(const std::string& label, const RefCountedPtr<launcher::Runnable>& runnable);
  void runRunnables();
  // Calls a factory with the session's context, as a plugin call.
  RefCountedPtr<InterfaceBase> callFactory(FactoryFunction factory);
  // "<what>: not created; unresolved: <names>" after a factory call that gave
  // nothing: the names it resolved empty, as the trace's not-created line.
  std::string notCreatedText(const std::string& what) const;

  const std::vector<Stage>& stages() const { return m_stages; }
  const std::vector<Labelled>& runnables() const { return m_runnables; }

  // A component not created is a trace line; unless missing ones are
  // allowed, the first one's line is kept as the failure.
  void allowMissing(bool allow) { m_allowMissing = allow; }
  const std::string& notCreated() const { return m_notCreated; }

  void shutDown();
  // Set by shutDown when a plugin leaked a component or a host block.
  const std::string& leak() const { return m_leak; }
  const ComponentLedger& ledger() const { return m_ledger; }
  // A component made outside the session's own steps (the fixture's create).
  void noteMade(InterfaceBase* object, const std::string& interface) { m_ledger.noteMade(object, interface); }

 private:
  TraceLine line(const char* kind) { return TraceLine(m_trace, kind); }
  void noteNotCreated(const std::string& what);
  void checkLedger();

  const PluginSet& m_plugins;
  Trace& m_trace;
  HostServices m_services;
  RefCountedPtr<HostFactoryContext> m_context;
  ComponentLedger m_ledger;
  std::vector<Stage> m_stages;         // entered, in order
  std::vector<Labelled> m_runnables;   // in creation order
  std::vector<std::string> m_unresolved;  // names resolved empty during the running factory call
  std::string m_notCreated;
  std::string m_leak;
  bool m_allowMissing = false;
  bool m_made = false;
  bool m_running = false;
  bool m_shutDown = false;
};

}  // namespace host
}  // namespace vrx

#endif
