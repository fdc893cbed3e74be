// changecounter: a runnable that counts the datapool changes it is told of
// and logs, after every committed pass, how many it has seen so far.
//
// It is built on the SDK's DatapoolRunnable: `run` loads the model's
// datapool file and registers for change notification; every change posts a
// pass to the main task, which calls onItemChanged once per changed item and
// onChangesCommitted after the commit.
#include "DatapoolRunnable.h"
#include "vrx/diagnostic/Log.h"
#include "vrx/plugin/EntryPoints.h"

namespace {

using vrx::RefCountedPtr;

class ChangeCounter : public vrx::DatapoolRunnable {
 public:
  ChangeCounter(const RefCountedPtr<vrx::FactoryContext>& context,
                const RefCountedPtr<vrx::osal::MainTaskDispatcher>& dispatcher,
                const RefCountedPtr<vrx::datapool::Datapool>& datapool,
                const RefCountedPtr<vrx::diagnostic::Log>& log)
      : DatapoolRunnable(context, dispatcher, datapool), m_log(log) {}

  // Main task, between the datapool's update and commit.
  void onItemChanged(vrx::datapool::ItemId id) override {
    ++m_changes;
    m_lastItem = id;
  }
  // Main task, after the commit.
  void onChangesCommitted() override {
    ++m_passes;
    m_log->log(vrx::diagnostic::kPluginLogLevel, "pass %u: %u changes so far, last item %u", m_passes, m_changes, m_lastItem);
  }

 private:
  RefCountedPtr<vrx::diagnostic::Log> m_log;  // released with the runnable
  unsigned m_changes = 0;
  unsigned m_passes = 0;
  unsigned m_lastItem = 0;
};

// Resolve every service first; the first missing one ends the factory with an
// empty result, and so does host memory running out (new yields null).
RefCountedPtr<vrx::InterfaceBase> createChangeCounter(const RefCountedPtr<vrx::FactoryContext>& context) {
  if (!context.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  auto dispatcher = context->resolve<vrx::osal::MainTaskDispatcher>(true);
  if (!dispatcher.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  auto datapool = context->resolve<vrx::datapool::Datapool>(true);
  if (!datapool.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  auto log = context->resolve<vrx::diagnostic::Log>(true);
  if (!log.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new ChangeCounter(context, dispatcher, datapool, log));
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createChangeCounter);
}

}  // namespace

VRX_PLUGIN_ENTRY_POINTS(extendCatalog)
