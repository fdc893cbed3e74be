// @NAME@: a runnable that listens to a "ping" event and answers each one with
// a "pong" event carrying the ping's integer plus one.
#include "vrx/eventsystem/global/EventQueue.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/plugin/EntryPoints.h"
#include "vrx/utils/DelegateGen.h"

namespace @NAME@ {

using vrx::RefCountedPtr;
namespace global = vrx::eventsystem::global;

// Event identifiers: a group and an event in it, 36-character texts.
constexpr const char* kGroup = "6d0c1b9e-2f4a-4e8b-9a3c-5b7d1e0f2a64";
constexpr const char* kPing = "0a9e4c2b-7d15-4f3e-8b6a-c1d2e3f40001";
constexpr const char* kPong = "0a9e4c2b-7d15-4f3e-8b6a-c1d2e3f40002";

class PingRunnable : public vrx::launcher::Runnable {
 public:
  explicit PingRunnable(const RefCountedPtr<global::EventQueue>& events) : m_events(events) {}

  void run() override {
    m_events->addListener(global::kAddListenerMode, kGroup, kPing, this, vrx::bind<&PingRunnable::onPing>(this));
  }
  // After removeListener no delivery reaches this runnable.
  void stop() override { m_events->removeListener(global::kRemoveListenerMode, kGroup, kPing, this); }

  // On the sending thread, which may be any thread: only the event queue is
  // touched here.
  void onPing(RefCountedPtr<global::Event> ping) {
    if (!ping.valid() || ping->parameterCount() == 0) return;
    RefCountedPtr<global::EventParameter> received = ping->getParameter(global::kIntegerParameter, 0);
    if (!received.valid()) return;
    const std::int32_t answer = received->getInteger() + 1;
    RefCountedPtr<global::Event> pong = m_events->createEvent(kGroup, kPong);
    if (!pong.valid()) return;  // no host memory
    RefCountedPtr<global::EventParameter> parameter = pong->parameter(global::kIntegerParameter);
    if (!parameter.valid()) return;  // a pong without its integer would tell a wrong value
    parameter->setInteger(&answer);
    m_events->sendEvent(pong, global::kSendMode);
  }

 private:
  RefCountedPtr<global::EventQueue> m_events;
};

// Every service first; a missing one, or no host memory, gives nothing.
RefCountedPtr<vrx::InterfaceBase> createPingRunnable(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto events = context->resolve<global::EventQueue>(true);
  if (!events.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new PingRunnable(events));
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createPingRunnable);
}

}  // namespace @NAME@

VRX_PLUGIN_ENTRY_POINTS(@NAME@::extendCatalog)
