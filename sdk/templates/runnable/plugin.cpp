// @NAME@: a runnable that logs when it runs, every 100 ms on the main task
// while it runs, and when it stops.
#include "vrx/diagnostic/Log.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/osal/MainTaskDispatcher.h"
#include "vrx/plugin/EntryPoints.h"
#include "vrx/utils/DelegateGen.h"

namespace @NAME@ {

using vrx::RefCountedPtr;

class TickRunnable : public vrx::launcher::Runnable {
 public:
  TickRunnable(const RefCountedPtr<vrx::diagnostic::Log>& log,
               const RefCountedPtr<vrx::osal::MainTaskDispatcher>& dispatcher)
      : m_log(log), m_dispatcher(dispatcher) {
    m_tick.setExecuteDelegate(vrx::bind<&TickRunnable::onTick>(this));
  }

  void run() override {
    m_log->log(vrx::diagnostic::kPluginLogLevel, "@NAME@: running");
    m_dispatcher->postDelayed(&m_tick, kInterval, vrx::osal::kPluginTaskPriority);
  }
  // Withdraws the task, so that nothing of this runnable stays queued.
  void stop() override {
    m_dispatcher->remove(&m_tick);
    m_log->log(vrx::diagnostic::kPluginLogLevel, "@NAME@: stopped after %u ticks", m_ticks);
  }
  // Main task.
  void onTick() {
    ++m_ticks;
    m_log->log(vrx::diagnostic::kPluginLogLevel, "@NAME@: tick %u", m_ticks);
    m_dispatcher->postDelayed(&m_tick, kInterval, vrx::osal::kPluginTaskPriority);
  }

 private:
  static constexpr unsigned kInterval = 100;  // ms
  RefCountedPtr<vrx::diagnostic::Log> m_log;
  RefCountedPtr<vrx::osal::MainTaskDispatcher> m_dispatcher;
  vrx::DelegateTask m_tick;  // holds this runnable as a plain pointer
  unsigned m_ticks = 0;
};

// Every service first; a missing one, or no host memory, gives nothing.
RefCountedPtr<vrx::InterfaceBase> createTickRunnable(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto log = context->resolve<vrx::diagnostic::Log>(true);
  if (!log.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  auto dispatcher = context->resolve<vrx::osal::MainTaskDispatcher>(true);
  if (!dispatcher.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new TickRunnable(log, dispatcher));
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createTickRunnable);
}

}  // namespace @NAME@

VRX_PLUGIN_ENTRY_POINTS(@NAME@::extendCatalog)
