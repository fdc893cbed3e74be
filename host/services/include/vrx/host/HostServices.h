// HostServices: the six stand-in services of one host (log, settings,
// datapool, main-task dispatcher, event queue, resourcer), made together,
// registered with a factory context under their catalog names, and shut
// down in the one order that lets the plugins' components go safely.
//
// Components hold the services through counted references and register
// plain pointers to themselves with them (change handlers, queued tasks,
// listeners, converters, image providers). shutDown ends all of those
// registrations, so that afterwards the components can be released in any
// order:
//   1. change handlers discarded (waiting for calls running on host threads,
//      which may still post a task),
//   2. queued tasks discarded,
//   3. event listeners discarded,
//   4. datapool items released (they hold resourcer handles),
//   5. resourcer entries and converter registrations cleared.
//
// Ownership: the services are counted objects; HostServices holds one
// reference to each and the factory context another once registered.
// Threads: make, registerWith and shutDown belong to the main task.
#ifndef VRX_HOST_HOSTSERVICES_H
#define VRX_HOST_HOSTSERVICES_H

#include <functional>
#include <string>

#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostEventQueue.h"
#include "vrx/host/HostLog.h"
#include "vrx/host/HostResourcer.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/VirtualDispatcher.h"
#include "vrx/plugin/FactoryContext.h"

namespace vrx {
namespace host {

class HostServices {
 public:
  HostServices() = default;
  ~HostServices() { shutDown(); }
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  // Makes the six services; false with `error` set when host memory ran out
  // (then none is kept).
  bool make(std::string* error);
  // Registers each service as the instance of its catalog name.
  bool registerWith(FactoryContext& context) const;
  // Ends every registration that points into the plugins' components, in the
  // order above. `beforeClearingResources` runs between steps 4 and 5 (the
  // runner reports what the resourcer still holds). Once is enough; later
  // calls do nothing.
  void shutDown(const std::function<void()>& beforeClearingResources = {});
  // Lets go of the services (after shutDown and after the components went),
  // first removing the log sink and the datapool's and event queue's
  // observers, which point into their owner: a service a host thread still
  // holds keeps working without them.
  void release();
  // Makes a shut-down set of services usable again, as they are (tests that
  // run several components one after the other on the same services).
  void restart() { m_shutDown = false; }

  bool made() const { return log.valid(); }

  RefCountedPtr<HostLog> log;
  RefCountedPtr<HostSettings> settings;
  RefCountedPtr<HostDatapool> datapool;
  RefCountedPtr<VirtualDispatcher> dispatcher;
  RefCountedPtr<HostEventQueue> eventQueue;
  RefCountedPtr<HostResourcer> resourcer;

 private:
  bool m_shutDown = false;
};

}  // namespace host
}  // namespace vrx

#endif
