/*
 * Creates the host services as one set, registers them with a factory context under their
 * interface types, and takes them down in two stages. shutDown empties the services but leaves
 * them in place; release cuts their observers and drops this object's references. make either
 * yields the whole set or none of it.
 */
#include "vrx/host/HostServices.h"

namespace vrx {
namespace host {

bool HostServices::make(std::string* error) {
  log = RefCountedPtr<HostLog>(new HostLog);
  settings = RefCountedPtr<HostSettings>(new HostSettings);
  datapool = RefCountedPtr<HostDatapool>(new HostDatapool);
  dispatcher = RefCountedPtr<VirtualDispatcher>(new VirtualDispatcher);
  eventQueue = RefCountedPtr<HostEventQueue>(new HostEventQueue);
  resourcer = RefCountedPtr<HostResourcer>(new HostResourcer);
  if (log.valid() && settings.valid() && datapool.valid() && dispatcher.valid() && eventQueue.valid() &&
      resourcer.valid()) {
    m_shutDown = false;
    return true;
  }
  // Drops the services that were made, so a failure never leaves a partial set.
  release();
  *error = "out of host memory while creating the host services";
  return false;
}

bool HostServices::registerWith(FactoryContext& context) const {
  if (!made()) return false;
  bool ok = context.registerInstance<diagnostic::Log>(RefCountedPtr<diagnostic::Log>(log));
  // The &= does not short-circuit, so the remaining services are registered even after one fails;
  // the result is true only if all succeeded.
  ok &= context.registerInstance<configuration::Settings>(RefCountedPtr<configuration::Settings>(settings));
  ok &= context.registerInstance<datapool::Datapool>(RefCountedPtr<datapool::Datapool>(datapool));
  ok &= context.registerInstance<osal::MainTaskDispatcher>(RefCountedPtr<osal::MainTaskDispatcher>(dispatcher));
  ok &= context.registerInstance<eventsystem::global::EventQueue>(
      RefCountedPtr<eventsystem::global::EventQueue>(eventQueue));
  ok &= context.registerInstance<resourcer::Resourcer>(RefCountedPtr<resourcer::Resourcer>(resourcer));
  return ok;
}

void HostServices::shutDown(const std::function<void()>& beforeClearingResources) {
  if (m_shutDown || !made()) return;
  // Set before the work starts, so a second call, or one made from the callback below, returns at
  // once.
  m_shutDown = true;
  datapool->discardChangeHandlers();
  dispatcher->discardAll();
  eventQueue->discardListeners();
  datapool->clearItems();
  // Runs when handlers, queued tasks and listeners are already discarded but the resources still
  // exist: the last point at which the caller can use them.
  if (beforeClearingResources) beforeClearingResources();
  resourcer->clear();
}

void HostServices::release() {
  // The observers belong to whoever made these services (the run, a test
  // fixture) and go with it; a host thread that still holds a service must
  // not call back into them.
  if (log.valid()) log->setSink(nullptr);
  if (eventQueue.valid()) {
    eventQueue->setSendObserver(nullptr);
    eventQueue->setSignalObserver(nullptr);
  }
  if (datapool.valid()) {
    datapool->setCommitObserver(nullptr);
    datapool->setImageDescriber(nullptr);
  }
  // Drops only the references held here; a service that someone else still holds lives on, without
  // its observers.
  resourcer.reset();
  eventQueue.reset();
  datapool.reset();
  settings.reset();
  log.reset();
  dispatcher.reset();
}

}  // namespace host
}  // namespace vrx
