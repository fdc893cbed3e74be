// DatapoolRunnable: the runnable skeleton shared by the datapool-driven
// plugins (relay, rowfeed, showcase). `run` locates and loads the model's
// datapool file, registers a change handler, updates the datapool and
// notifies every item once. Each change notification posts the embedded
// change task; on the main task the pass updates the datapool, hands every
// changed identifier to onItemChanged, commits and calls onChangesCommitted.
//
// Ownership: counted references to the context, the datapool and the
// dispatcher. The change handler and the change task hold this object as a
// plain pointer; the host must end those registrations (discard its queued
// tasks and change handlers) before it releases the runnable.
//
// Threads: onDatapoolChanged may run on any thread and only posts; the pass
// runs on the main task; run and stop are the host's calls. No locks.
#ifndef VRX_DATAPOOL_RUNNABLE_DATAPOOLRUNNABLE_H
#define VRX_DATAPOOL_RUNNABLE_DATAPOOLRUNNABLE_H

#include "vrx/configuration/Settings.h"
#include "vrx/datapool/Datapool.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/osal/MainTaskDispatcher.h"
#include "vrx/plugin/FactoryContext.h"
#include "vrx/utils/DelegateGen.h"

namespace vrx {

class DatapoolRunnable : public launcher::Runnable {
 public:
  DatapoolRunnable(const RefCountedPtr<FactoryContext>& context,
                   const RefCountedPtr<osal::MainTaskDispatcher>& dispatcher,
                   const RefCountedPtr<datapool::Datapool>& datapool);
  ~DatapoolRunnable() override = default;

  // Loads the datapool. After stop it does nothing: the datapool is gone.
  void run() override;
  // Lets go of the datapool; the handler and a queued pass stay registered.
  void stop() override;

  virtual void onItemChanged(datapool::ItemId id) = 0;
  virtual void onChangesCommitted() {}

  // The change handler: posts the change task and answers what post answered.
  int onDatapoolChanged();
  // The change pass, on the main task. Returns at once once stopped.
  void handleDatapoolChanges();

 protected:
  RefCountedPtr<configuration::SettingPath> locateModelFile(const char* settingName);
  void loadDatapool();
  void notifyAllItems();

  RefCountedPtr<FactoryContext> m_context;
  RefCountedPtr<datapool::Datapool> m_datapool;
  RefCountedPtr<osal::MainTaskDispatcher> m_dispatcher;
  DelegateTask m_changeTask;
};

// Answer of onDatapoolChanged when there is no dispatcher to post to.
constexpr int kNoDispatcher = -1;
// Priority passed with every post of the change task.
constexpr int kChangeTaskPriority = 16;

// The factory steps shared by the datapool runnables: an empty context or a
// missing dispatcher or datapool gives an empty result, as does host memory.
template <class R>
RefCountedPtr<InterfaceBase> createDatapoolRunnable(const RefCountedPtr<FactoryContext>& context) {
  if (!context.valid()) return RefCountedPtr<InterfaceBase>();
  RefCountedPtr<osal::MainTaskDispatcher> dispatcher = context->resolve<osal::MainTaskDispatcher>(true);
  if (!dispatcher.valid()) return RefCountedPtr<InterfaceBase>();
  RefCountedPtr<datapool::Datapool> datapool = context->resolve<datapool::Datapool>(true);
  if (!datapool.valid()) return RefCountedPtr<InterfaceBase>();
  return RefCountedPtr<InterfaceBase>(new R(context, dispatcher, datapool));
}

}  // namespace vrx

#endif
