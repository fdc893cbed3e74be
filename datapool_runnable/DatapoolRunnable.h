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
// runs on the main task; run and stop are the host's calls. No locks: a
// runnable that lets go of its dispatcher in stop (the showcase) first
// closes the notification gate, one atomic word that notifications enter
// and leave, and waits for the notifications inside it to leave.
#ifndef VRX_DATAPOOL_RUNNABLE_DATAPOOLRUNNABLE_H
#define VRX_DATAPOOL_RUNNABLE_DATAPOOLRUNNABLE_H

#include <atomic>
#include <cstdint>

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

  // Closes the gate and returns once no notification is inside it: from
  // then on onDatapoolChanged posts nothing and reads no holder, and
  // gateClosed() is true for the tasks that check it.
  void closeNotificationGate();
  bool gateClosed() const { return (m_gate.load(std::memory_order_acquire) & kGateClosed) != 0; }

  RefCountedPtr<FactoryContext> m_context;
  RefCountedPtr<datapool::Datapool> m_datapool;
  RefCountedPtr<osal::MainTaskDispatcher> m_dispatcher;
  DelegateTask m_changeTask;

 private:
  static constexpr std::uint32_t kGateClosed = 0x80000000u;
  // kGateClosed, plus the number of notifications inside the gate.
  std::atomic<std::uint32_t> m_gate{0};
};

// Answer of onDatapoolChanged when there is no dispatcher to post to.
constexpr int kNoDispatcher = -1;
// Priority passed with every post of the change task.
constexpr int kChangeTaskPriority = osal::kPluginTaskPriority;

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
